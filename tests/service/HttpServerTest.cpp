// The HTTP server on its own, with small limits: what it refuses, and what it hands its handlers.
#include "service/HttpServer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "service/EventFeed.h"

namespace tarvel {
namespace {

// A client of raw bytes from `from` (an address of the loopback network).
class RawClient {
 public:
  // Binds to `from` with the port still zero before connecting, so the system picks the local port
  // and the server sees `from` as the peer; one host thus plays several client addresses. A failed
  // connect fails the test but still yields an object.
  RawClient(int port, const char* from = "127.0.0.1") {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &a.sin_addr);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << "from " << from;
    // With this limit, a recv that waits 20 s returns -1 and ends read's loop, so a silent server
    // cannot hang the test.
    const timeval limit{20, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  ~RawClient() { ::close(fd_); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  // MSG_NOSIGNAL stops a send to a connection the server already closed from raising SIGPIPE;
  // `(void)!` discards the result without an unused-result warning.
  void send(const std::string& bytes) { (void)!::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  // What comes until `until` is in it, or the connection ends (or 20 s pass).
  std::string read(const std::string& until = "\r\n\r\n") {
    char buffer[4096];
    // received_ keeps everything across calls and is searched whole, so once a header end has
    // arrived, a later read with the default `until` returns at once with the old text.
    while (received_.find(until) == std::string::npos) {
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      // 0 is the server closing, -1 an error or the timeout, so an empty result means the
      // connection ended with nothing sent.
      if (n <= 0) break;
      received_.append(buffer, static_cast<size_t>(n));
    }
    return received_;
  }

 private:
  int fd_ = -1;
  std::string received_;
};

// Runs a server on a port the system picks. The first callback answers 401 for /secret and returns
// nullopt for any other path, which lets /x through to the second callback; that one copies the
// request into `last` and answers 200.
struct Served {
  explicit Served(HttpLimits limits) {
    server = std::make_unique<HttpServer>(
        limits, HttpTls{},
        [](HttpRequest& req) -> std::optional<HttpResponse> {
          if (req.path != "/secret") return std::nullopt;
          HttpResponse r;
          r.status = 401;
          r.body = "{\"error\":\"no\"}";
          return r;
        },
        [this](const HttpRequest& req) {
          last = req;
          HttpResponse r;
          r.body = "{\"ok\":true}";
          return r;
        },
        feed, [](uint64_t) { return std::string("{}"); });
    server->start("127.0.0.1", 0);
  }
  ~Served() { server->stop(std::chrono::milliseconds(0)); }
  // Declared before `server`, so it is built before the server is handed it and destroyed after
  // it.
  EventFeed feed;
  std::unique_ptr<HttpServer> server;
  HttpRequest last;
};

// Trace: a1 and a2 fill .2's share of 2; a3 is a third from .2 and is refused; b1 makes 3 in all
// and is served; c1 would be a fourth over 3 and is refused, so refused ends at 2.
TEST(HttpServer, TheNewestConnectionOverACapIsRefusedAndTheOthersAreServed) {
  HttpLimits limits;
  limits.connections = 3;
  limits.connectionsPerAddress = 2;
  limits.idleBeforeEviction = std::chrono::hours(1);  // none is let go for a newcomer here
  Served s(limits);
  const int port = s.server->port();
  RawClient a1(port, "127.0.0.2"), a2(port, "127.0.0.2");
  a1.send("GET /x HTTP/1.1\r\nHost: h\r\n\r\n");  // answered: both are in before the third comes
  ASSERT_NE(a1.read().find("200 OK"), std::string::npos);
  RawClient a3(port, "127.0.0.2");
  EXPECT_NE(a3.read().find("HTTP/1.1 503"), std::string::npos) << "a third from one address";
  RawClient b1(port, "127.0.0.3");
  b1.send("GET /x HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_NE(b1.read().find("200 OK"), std::string::npos) << "another address";
  RawClient c1(port, "127.0.0.4");
  EXPECT_NE(c1.read().find("HTTP/1.1 503"), std::string::npos) << "a fourth in all";
  a2.send("GET /x HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_NE(a2.read().find("200 OK"), std::string::npos) << "those in keep their turn";
  EXPECT_EQ(s.server->counts().refused, 2u);
}

// With every connection taken, the one that has waited longest without sending a whole request makes room
// for a newcomer; a connection whose request is being answered is never let go.
TEST(HttpServer, AFullServerLetsTheLongestIdleConnectionGoForANewcomer) {
  HttpLimits limits;
  limits.connections = 2;
  // Zero lets any connection without a whole request be evicted at once; with a cap of 2 the
  // newcomer is the third.
  limits.idleBeforeEviction = std::chrono::milliseconds(0);
  Served s(limits);
  const int port = s.server->port();
  RawClient idle(port, "127.0.0.2");
  RawClient half(port, "127.0.0.3");
  half.send("GET /x HTTP/1.1\r\nHo");
  RawClient newcomer(port, "127.0.0.4");
  newcomer.send("GET /x HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_NE(newcomer.read().find("200 OK"), std::string::npos);
  EXPECT_EQ(idle.read(), "") << "the oldest was let go";
  half.send("st: h\r\n\r\n");
  EXPECT_NE(half.read().find("200 OK"), std::string::npos) << "the next oldest stays";
  EXPECT_EQ(s.server->counts().evicted, 1u);
}

TEST(HttpServer, RequestsBeyondTheirLimitsAreRefusedAndTheirBodiesNotRead) {
  HttpLimits limits;
  limits.headerBytes = 2048;
  limits.bodyBytes = 100;
  Served s(limits);
  const int port = s.server->port();
  struct Case {
    const char* what;
    std::string request;
    const char* answer;
  };
  // The first case's 100 header lines are 37 or 38 bytes each (10 one-digit, 90 two-digit), about
  // 3790 in all against 2048. The last sends no body for its Content-Length 50; an answer that
  // comes anyway shows the body was not awaited, else read would run into its 20 s timeout.
  const Case cases[] = {
      {"headers over the limit in all, each line short",
       "GET /x HTTP/1.1\r\n" + std::string(40, 'A') + ": 1\r\n" + [] {
         std::string h;
         for (int k = 0; k < 100; ++k) h += "X-" + std::to_string(k) + ": " + std::string(30, 'v') + "\r\n";
         return h;
       }() + "\r\n",
       "HTTP/1.1 431"},
      {"a body over the limit", "POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 101\r\n\r\n" + std::string(101, 'b'),
       "HTTP/1.1 413"},
      {"not HTTP", "HELLO\x01\x02 there\r\n\r\n", "HTTP/1.1 400"},
      {"refused by the gate, its body unread", "POST /secret HTTP/1.1\r\nHost: h\r\nContent-Length: 50\r\n\r\n", "HTTP/1.1 401"},
  };
  for (const Case& c : cases) {
    RawClient client(port);
    client.send(c.request);
    const std::string answer = client.read();
    EXPECT_TRUE(answer.starts_with(c.answer)) << c.what << ": " << answer;
    EXPECT_NE(answer.find("Connection: close"), std::string::npos) << c.what;
  }
  // Only the 431 and 413 cases count as too large; the 400 and 401 do not.
  EXPECT_EQ(s.server->counts().tooLarge, 2u);
}

TEST(HttpServer, HandlersGetTheDecodedQueryAndTheBodyAfterAnExpectedContinue) {
  Served s(HttpLimits{});
  RawClient client(s.server->port());
  // %20 in the path and %3A in a value are decoded, '+' becomes a space in a query name and value
  // alike, and `flag` without '=' is still present.
  client.send("POST /api/x%20y?since=2026-01-01T00%3A00%3A00Z&unit=3&flag&a+b=c+d HTTP/1.1\r\nHost: h\r\n"
              "Expect: 100-continue\r\nContent-Length: 7\r\n\r\n");
  EXPECT_NE(client.read().find("HTTP/1.1 100 Continue"), std::string::npos);
  client.send("{\"a\":1}");
  // The 100 response already left a header end in the buffer, so read waits for the body text
  // instead.
  EXPECT_NE(client.read("{\"ok\":true}").find("200 OK"), std::string::npos);
  EXPECT_EQ(s.last.path, "/api/x y");
  EXPECT_EQ(s.last.param("since"), "2026-01-01T00:00:00Z");
  EXPECT_EQ(s.last.param("unit"), "3");
  EXPECT_TRUE(s.last.hasParam("flag"));
  EXPECT_EQ(s.last.param("a b"), "c d");
  EXPECT_EQ(s.last.body, "{\"a\":1}");
  // Found by its lowercase name though sent as Content-Length.
  EXPECT_EQ(s.last.header("content-length"), "7");
  EXPECT_EQ(s.last.remote, "127.0.0.1");
}

}  // namespace
}  // namespace tarvel
