#include "service/HttpServer.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "base/Format.h"
#include "service/EventFeed.h"
#include "service/StationTokens.h"

namespace tarvel {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

// ---- requests ----------------------------------------------------------------------------------------------

namespace {

bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return std::tolower(x) == std::tolower(y); });
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// %XX and '+' of a query's name or value.
std::string Unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() + 0 && HexDigit(text[i + 1]) >= 0 && HexDigit(text[i + 2]) >= 0) {
      out += static_cast<char>(HexDigit(text[i + 1]) * 16 + HexDigit(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

void SplitTarget(std::string_view target, HttpRequest& req) {
  const size_t q = target.find('?');
  req.path = Unescape(target.substr(0, q));
  if (q == std::string_view::npos) return;
  std::string_view query = target.substr(q + 1);
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    if (!pair.empty()) {
      const size_t eq = pair.find('=');
      req.params.emplace_back(Unescape(pair.substr(0, eq)),
                              eq == std::string_view::npos ? std::string() : Unescape(pair.substr(eq + 1)));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
}

std::string ErrorJson(std::string_view text) {
  std::string out = "{\"error\":\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"}";
}

// A whole answer in clear, for a connection that is closed after it.
std::string PlainRefusal(int status, std::string_view reason, std::string_view text) {
  const std::string body = ErrorJson(text);
  return Format("HTTP/1.1 %d %s\r\nContent-Type: application/json\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s",
                status, std::string(reason), body.size(), body);
}

}  // namespace

std::string HttpRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (SameName(n, name)) return v;
  return {};
}

bool HttpRequest::hasHeader(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return SameName(h.first, name); });
}

bool HttpRequest::hasParam(std::string_view name) const {
  return std::any_of(params.begin(), params.end(), [&](const auto& p) { return p.first == name; });
}

std::string HttpRequest::param(std::string_view name) const {
  for (const auto& [n, v] : params)
    if (n == name) return v;
  return {};
}

// ---- the server --------------------------------------------------------------------------------------------

namespace {

// How often the event streams are fed: what comes in that time goes out in one write, so that a hundred
// clients cost ten wake-ups a second in all, not one per event and client.
constexpr std::chrono::milliseconds kStreamTick{100};
constexpr std::chrono::seconds kStreamKeepalive{15};
// Event-stream sockets keep little in the kernel: a client that does not read fills its window and ours
// after some 150 KiB, instead of the megabytes the kernel would otherwise hold for it.
constexpr int kStreamSendBuffer = 8 * 1024;
constexpr int kStreamUnsentLimit = 16 * 1024;  // TCP_NOTSENT_LOWAT: no more waits unsent
constexpr size_t kStreamBatch = 512;

class Session;

}  // namespace

struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
  HttpLimits limits;
  HttpTls tlsFiles;
  Gate gate;
  Handler handle;
  const EventFeed& feed;
  std::function<std::string(uint64_t)> missed;

  net::io_context io{1};
  tcp::acceptor acceptor{io};
  net::steady_timer tick{io};
  net::steady_timer acceptPause{io};
  std::thread ioThread;
  int boundPort = 0;

  std::mutex tlsMutex;
  std::shared_ptr<net::ssl::context> ssl;  // null: plain HTTP

  // The handlers' threads.
  std::mutex jobsMutex;
  std::condition_variable jobsChanged;
  std::deque<std::function<void()>> jobs, knownJobs;  // knownJobs first
  bool jobsEnd = false;
  std::vector<std::thread> workers;

  // Who holds what; sessions end on any thread (the last owner may be a worker).
  mutable std::mutex countMutex;
  std::unordered_map<std::string, int> perAddress;
  int connections = 0, streams = 0, anonymousStreams = 0;
  std::atomic<uint64_t> refused{0}, timedOut{0}, tooLarge{0}, streamsDropped{0}, evicted{0};

  // I/O thread only.
  std::unordered_map<Session*, std::weak_ptr<Session>> live;
  bool stopping = false;
  std::function<void(const std::string&)> tellLimits;
  Clock::time_point lastTold = Clock::now();
  std::array<uint64_t, 5> told{};  // refused, timedOut, tooLarge, streamsDropped, evicted when last told

  // What the limits did since the last time, once every 10 s at most.
  void tellWhatLimitsDid(Clock::time_point now) {
    if (!tellLimits || now - lastTold < std::chrono::seconds(10)) return;
    const std::array<uint64_t, 5> seen = {refused, timedOut, tooLarge, streamsDropped, evicted};
    if (seen == told) return;
    static constexpr const char* kWhat[] = {
        "connections refused (too many in all or from one address)", "requests cut at their deadline",
        "requests refused as too large", "event-stream clients dropped for not reading",
        "idle connections let go for new ones (every connection taken)"};
    std::string text;
    for (size_t k = 0; k < seen.size(); ++k)
      if (seen[k] != told[k]) text += Format("%s%d %s", text.empty() ? "" : ", ", seen[k] - told[k], kWhat[k]);
    told = seen;
    lastTold = now;
    tellLimits(text);
  }

  Impl(HttpLimits l, HttpTls t, Gate g, Handler h, const EventFeed& f, std::function<std::string(uint64_t)> m)
      : limits(l), tlsFiles(std::move(t)), gate(std::move(g)), handle(std::move(h)), feed(f), missed(std::move(m)) {}

  std::shared_ptr<net::ssl::context> tlsContext() {
    const std::lock_guard lock(tlsMutex);
    return ssl;
  }

  void post(std::function<void()> job, bool known) {
    {
      const std::lock_guard lock(jobsMutex);
      if (jobsEnd) return;
      (known ? knownJobs : jobs).push_back(std::move(job));
    }
    jobsChanged.notify_one();
  }

  void work() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(jobsMutex);
        jobsChanged.wait(lock, [&] { return jobsEnd || !jobs.empty() || !knownJobs.empty(); });
        if (jobsEnd) return;
        auto& from = knownJobs.empty() ? jobs : knownJobs;
        job = std::move(from.front());
        from.pop_front();
      }
      job();
    }
  }

  // Room for one more connection from `address`; counted when there is.
  enum class Room { Given, AddressFull, AllFull };
  // Room for one more connection from `address`, counted when given. With `beyondTotal`, the total cap
  // is passed (a connection was just let go for it and is not counted out yet).
  Room admit(const std::string& address, bool beyondTotal = false) {
    const std::lock_guard lock(countMutex);
    int& mine = perAddress[address];
    const Room room = mine >= limits.connectionsPerAddress                    ? Room::AddressFull
                      : connections >= limits.connections && !beyondTotal ? Room::AllFull
                                                                              : Room::Given;
    if (room != Room::Given) {
      if (mine == 0) perAddress.erase(address);
      return room;
    }
    ++connections;
    ++mine;
    return room;
  }

  // With every connection taken, the one that has waited longest for a request that is not coming (at
  // least kIdleBeforeEviction) makes room for a newcomer; true when there was one. Connections whose
  // request is being answered, and event streams, are never let go for this.
  bool evictOneWaiting();

  void release(const std::string& address) {
    const std::lock_guard lock(countMutex);
    --connections;
    if (auto it = perAddress.find(address); it != perAddress.end() && --it->second <= 0) perAddress.erase(it);
  }

  void accept();
  void feedStreams();
};

namespace {

// One connection, plain or TLS, from its first byte to its close.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(std::shared_ptr<HttpServer::Impl> server, tcp::socket socket, std::string address, std::string capKey)
      : server_(std::move(server)), tcp_(std::move(socket)), address_(std::move(address)), capKey_(std::move(capKey)),
        buffer_(server_->limits.headerBytes + server_->limits.bodyBytes + 4096) {}

  ~Session() {
    if (streaming_) {
      const std::lock_guard lock(server_->countMutex);
      --server_->streams;
      if (anonymous_) --server_->anonymousStreams;
    }
    server_->release(capKey_);
  }

  void start(std::shared_ptr<net::ssl::context> ssl) {
    server_->live[this] = weak_from_this();
    waiting_ = true;
    waitingSince_ = Clock::now();
    tcp_.expires_after(server_->limits.requestDeadline);
    if (!ssl) return readRequest();
    // What comes first tells TLS from plain HTTP: a browser or curl told http:// learns what to use.
    beast::async_detect_ssl(tcp_, buffer_, [self = shared_from_this(), ssl](beast::error_code ec, bool isTls) {
      if (ec) return self->failed(ec);
      if (!isTls) {
        self->tcp_.expires_after(self->server_->limits.writeDeadline);
        return self->writeAndClose(PlainRefusal(400, "Bad Request", "this station is served over TLS only: use https://"));
      }
      self->ssl_ = ssl;
      self->tls_.emplace(std::move(self->tcp_), *ssl);
      self->tls_->async_handshake(net::ssl::stream_base::server, self->buffer_.data(),
                                  [self](beast::error_code handshake, size_t used) {
                                    if (handshake) return self->failed(handshake);
                                    self->buffer_.consume(used);
                                    self->readRequest();
                                  });
    });
  }

  // Waiting for a request (or its TLS handshake) since `since`, none of it complete yet.
  bool waitingSince(Clock::time_point& since) const {
    if (closed_ || !waiting_) return false;
    since = waitingSince_;
    return true;
  }

  // Closes at once, without waiting for the client. With `abort`, what the client has not taken is
  // thrown away and the connection reset: a client that does not read would otherwise keep it, and the
  // kernel's buffers, for as long as it keeps its window shut (the end of the stream queues behind it).
  void close(bool abort = false) {
    if (closed_) return;
    closed_ = true;
    server_->live.erase(this);
    beast::error_code ignored;
    auto& socket = lowest().socket();
    if (abort) socket.set_option(net::socket_base::linger(true, 0), ignored);
    else socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }

  bool streaming() const { return streaming_ && !closed_; }

  // Called by the server's tick on the I/O thread: the events the client has not had yet, a keepalive,
  // or the end of the stream; or the client is dropped when it has not taken the last write.
  void feedStream(Clock::time_point now, uint64_t last, bool probeAll, bool probeAnonymous) {
    if (closed_ || ending_) return;
    const bool probe = probeAll || (probeAnonymous && anonymous_);
    if (writing_) {
      if (now - writeStarted_ > server_->limits.streamStall) {
        ++server_->streamsDropped;
        close(true);
      }
      return;
    }
    std::string text;
    bool end = false;
    if (cursor_ < last || server_->stopping) {
      const EventFeed::Batch batch = server_->feed.next(cursor_, std::chrono::milliseconds(0), kStreamBatch);
      if (batch.missed > 0) {
        text += "data: " + server_->missed(batch.missed) + "\n\n";
        cursor_ += batch.missed;
      }
      for (const auto& [id, json] : batch.events) {
        text += "id: " + std::to_string(id) + "\ndata: " + json + "\n\n";
        cursor_ = id;
      }
      end = batch.stopped;
    }
    if (text.empty() && !end) {
      if (probe && now - lastWrite_ >= server_->limits.streamProbeEvery) {
        text = ": keepalive";
        text.append(server_->limits.streamProbeBytes, ' ');
        text += "\n\n";
      } else if (now - lastWrite_ >= kStreamKeepalive) {
        text = ": keepalive\n\n";
      } else {
        return;
      }
    }
    std::string chunk;
    if (!text.empty()) chunk = Format("%x\r\n", text.size()) + text + "\r\n";
    if (end) {
      chunk += "0\r\n\r\n";
      ending_ = true;
    }
    writeRaw(std::move(chunk));
  }

 private:
  beast::tcp_stream& lowest() { return tls_ ? beast::get_lowest_layer(*tls_) : tcp_; }

  template <class Op>
  void withStream(Op op) {
    if (tls_)
      op(*tls_);
    else
      op(tcp_);
  }

  void failed(beast::error_code ec) {
    const bool late = ec == beast::error::timeout;
    if (late) ++server_->timedOut;
    close(late);
  }

  void readRequest() {
    if (server_->stopping) return close();
    if (!first_) {
      waiting_ = true;
      waitingSince_ = Clock::now();
    }
    parser_.emplace();
    parser_->header_limit(static_cast<uint32_t>(server_->limits.headerBytes));
    parser_->body_limit(server_->limits.bodyBytes);
    // The first request's deadline runs from the connection's first byte, its TLS handshake included.
    if (!first_) lowest().expires_after(server_->limits.requestDeadline);
    first_ = false;
    withStream([&](auto& s) {
      http::async_read_header(s, buffer_, *parser_,
                              [self = shared_from_this()](beast::error_code ec, size_t) { self->onHeader(ec); });
    });
  }

  // A request that broke a limit or the grammar gets its answer, and the connection ends: what the client
  // sends after it is not read.
  bool refusedForm(beast::error_code ec) {
    if (ec == http::error::header_limit) {
      ++server_->tooLarge;
      respond(Refusal(431, Format("the request's line and headers are larger than %d KiB in all",
                                  server_->limits.headerBytes / 1024)),
              false);
      return true;
    }
    if (ec == http::error::body_limit) {
      ++server_->tooLarge;
      respond(Refusal(413, Format("the request's body is larger than %d KiB", server_->limits.bodyBytes / 1024)), false);
      return true;
    }
    if (ec.category() == beast::error_code(http::error::bad_target).category() && ec != http::error::end_of_stream &&
        ec != http::error::partial_message) {
      respond(Refusal(400, "bad request"), false);
      return true;
    }
    return false;
  }

  static HttpResponse Refusal(int status, std::string_view text) {
    HttpResponse r;
    r.status = status;
    r.body = ErrorJson(text);
    return r;
  }

  void onHeader(beast::error_code ec) {
    if (ec) {
      if (!refusedForm(ec)) failed(ec);
      return;
    }
    const auto& head = parser_->get();
    request_ = HttpRequest{};
    request_.method = std::string(head.method_string());
    SplitTarget(head.target(), request_);
    for (const auto& field : head) request_.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    request_.remote = address_;
    request_.tls = static_cast<bool>(tls_);
    keepAlive_ = head.keep_alive();
    const bool bodyComes = !parser_->is_done();
    std::optional<HttpResponse> answer;
    try {
      answer = server_->gate(request_);
    } catch (const std::exception& e) {
      answer = Refusal(500, std::string("internal error: ") + e.what());
    }
    if (answer) {
      // A request refused before its body is read: the body is not taken, so the connection ends.
      return respond(std::move(*answer), keepAlive_ && !bodyComes);
    }
    if (!bodyComes) return dispatch();
    if (SameName(request_.header("Expect"), "100-continue")) {
      // The client waits for a word before it sends its body.
      auto word = std::make_shared<std::string>("HTTP/1.1 100 Continue\r\n\r\n");
      withStream([&](auto& s) {
        net::async_write(s, net::buffer(*word), [self = shared_from_this(), word](beast::error_code written, size_t) {
          if (written) return self->failed(written);
          self->readBody();
        });
      });
      return;
    }
    readBody();
  }

  void readBody() {
    withStream([&](auto& s) {
      http::async_read(s, buffer_, *parser_, [self = shared_from_this()](beast::error_code read, size_t) {
        if (read) {
          if (!self->refusedForm(read)) self->failed(read);
          return;
        }
        self->request_.body = std::move(self->parser_->get().body());
        self->dispatch();
      });
    });
  }

  void dispatch() {
    // The handler may wait for the station; the client's deadline was for sending its request.
    waiting_ = false;
    lowest().expires_never();
    auto server = server_;
    const bool known = request_.known;
    server->post([self = shared_from_this(), server]() mutable {
      HttpResponse response;
      try {
        response = server->handle(self->request_);
      } catch (const std::exception& e) {
        response = Refusal(500, std::string("internal error: ") + e.what());
      }
      net::post(server->io, [self = std::move(self), response = std::move(response)]() mutable {
        self->respond(std::move(response), self->keepAlive_);
      });
    }, known);
  }

  void respond(HttpResponse r, bool keepAlive) {
    if (closed_) return;
    if (server_->stopping) return close();
    if (r.stream) return startStream(std::move(r));
    auto res = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(r.status), 11);
    res->set(http::field::content_type, r.contentType);
    res->set("X-Content-Type-Options", "nosniff");
    for (const auto& [name, value] : r.headers) res->insert(name, value);
    res->body() = std::move(r.body);
    res->keep_alive(keepAlive);
    res->prepare_payload();
    lowest().expires_after(server_->limits.writeDeadline);
    withStream([&](auto& s) {
      http::async_write(s, *res, [self = shared_from_this(), res, keepAlive, holds = std::move(r.holds)](beast::error_code ec, size_t) {
        if (ec) return self->failed(ec);
        if (!keepAlive) return self->close();
        self->readRequest();
      });
    });
  }

  void startStream(HttpResponse r) {
    {
      const std::lock_guard lock(server_->countMutex);
      const bool full = server_->streams >= server_->limits.streams ||
                        (r.streamAnonymous && server_->anonymousStreams >= server_->limits.anonymousStreams);
      if (!full) {
        ++server_->streams;
        if (r.streamAnonymous) ++server_->anonymousStreams;
        streaming_ = true;
        anonymous_ = r.streamAnonymous;
      }
    }
    if (!streaming_) {
      const int slots = r.streamAnonymous ? server_->limits.anonymousStreams : server_->limits.streams;
      return respond(Refusal(503, r.streamAnonymous
                                      ? Format("the station serves %d event streams without a token already; "
                                               "clients with a token still get one",
                                               slots)
                                      : Format("the station serves %d event streams already", slots)),
                     false);
    }
    cursor_ = r.streamAfter;
    beast::error_code ignored;
    auto& socket = lowest().socket();
    socket.set_option(net::socket_base::send_buffer_size(kStreamSendBuffer), ignored);
    const int unsent = kStreamUnsentLimit;
    ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &unsent, sizeof unsent);
    lowest().expires_never();
    std::string head = Format("HTTP/1.1 %d OK\r\nContent-Type: %s\r\nTransfer-Encoding: chunked\r\n", r.status, r.contentType);
    for (const auto& [name, value] : r.headers) head += name + ": " + value + "\r\n";
    head += "\r\n";
    if (!r.body.empty()) head += Format("%x\r\n", r.body.size()) + r.body + "\r\n";
    writeRaw(std::move(head));
    watchForClose();
  }

  // What an event-stream client sends is not read as requests; its end, or an error, ends the stream.
  void watchForClose() {
    withStream([&](auto& s) {
      s.async_read_some(net::buffer(discard_), [self = shared_from_this()](beast::error_code ec, size_t) {
        if (ec) return self->close();
        self->watchForClose();
      });
    });
  }

  void writeRaw(std::string text) {
    writing_ = true;
    writeStarted_ = Clock::now();
    auto data = std::make_shared<std::string>(std::move(text));
    withStream([&](auto& s) {
      net::async_write(s, net::buffer(*data), [self = shared_from_this(), data](beast::error_code ec, size_t) {
        self->writing_ = false;
        self->lastWrite_ = Clock::now();
        if (ec || self->ending_) return self->close();
      });
    });
  }

  void writeAndClose(std::string text) {
    ending_ = true;
    writeRaw(std::move(text));
  }

  std::shared_ptr<HttpServer::Impl> server_;
  beast::tcp_stream tcp_;
  std::shared_ptr<net::ssl::context> ssl_;
  std::optional<beast::ssl_stream<beast::tcp_stream>> tls_;
  std::string address_, capKey_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  HttpRequest request_;
  bool keepAlive_ = false;
  bool first_ = true;
  bool waiting_ = false;  // for a request that has not come whole
  Clock::time_point waitingSince_{};
  bool closed_ = false;
  // The event stream.
  bool streaming_ = false, anonymous_ = false, writing_ = false, ending_ = false;
  uint64_t cursor_ = 0;
  Clock::time_point writeStarted_{}, lastWrite_ = Clock::now();
  std::array<char, 512> discard_{};
};

// The address as the station names it: an IPv4 client of a dual-stack socket by its IPv4 address.
net::ip::address ClientAddress(const tcp::endpoint& endpoint) {
  net::ip::address a = endpoint.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = net::ip::make_address_v4(net::ip::v4_mapped, a.to_v6());
  return a;
}

// Whose connections count together: an IPv4 address, or an IPv6 client's /64 network, which one host
// has whole.
std::string CapKey(const net::ip::address& a) {
  if (a.is_v4()) return a.to_string();
  net::ip::address_v6::bytes_type bytes = a.to_v6().to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return net::ip::address_v6(bytes).to_string() + "/64";
}

}  // namespace

void HttpServer::Impl::accept() {
  acceptor.async_accept([self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
    if (self->stopping || !self->acceptor.is_open()) return;
    if (ec) {
      // Out of descriptors, say: the waiting clients stay queued until some connection ends.
      self->acceptPause.expires_after(std::chrono::milliseconds(100));
      self->acceptPause.async_wait([self](beast::error_code) {
        if (!self->stopping) self->accept();
      });
      return;
    }
    beast::error_code ignored;
    const tcp::endpoint remote = socket.remote_endpoint(ignored);
    if (ignored) return self->accept();  // gone already
    const net::ip::address client = ClientAddress(remote);
    const std::string address = client.to_string(), capKey = CapKey(client);
    Impl::Room room = self->admit(capKey);
    if (room == Impl::Room::AllFull && self->evictOneWaiting()) room = self->admit(capKey, true);
    if (room != Impl::Room::Given) {
      // The newest is refused, in one write that does not wait: those already served keep their turn.
      ++self->refused;
      if (!self->tlsContext()) {
        socket.non_blocking(true, ignored);
        const std::string text = PlainRefusal(503, "Service Unavailable", "too many connections; try again later");
        socket.send(net::buffer(text), tcp::socket::message_flags(0), ignored);
      }
      socket.close(ignored);
    } else {
      socket.set_option(tcp::no_delay(true), ignored);
      std::make_shared<Session>(self, std::move(socket), address, capKey)->start(self->tlsContext());
    }
    self->accept();
  });
}

bool HttpServer::Impl::evictOneWaiting() {
  const Clock::time_point latest = Clock::now() - limits.idleBeforeEviction;
  std::shared_ptr<Session> oldest;
  Clock::time_point oldestSince{};
  for (const auto& [raw, weak] : live) {
    Clock::time_point since;
    if (auto s = weak.lock(); s && s->waitingSince(since) && since <= latest && (!oldest || since < oldestSince)) {
      oldest = std::move(s);
      oldestSince = since;
    }
  }
  if (!oldest) return false;
  ++evicted;
  oldest->close(true);
  return true;
}

void HttpServer::Impl::feedStreams() {
  tick.expires_after(kStreamTick);
  tick.async_wait([self = shared_from_this()](beast::error_code ec) {
    if (ec) return;
    const auto now = Clock::now();
    const uint64_t last = self->feed.lastId();
    bool probeAll = false, probeAnonymous = false;
    {
      const std::lock_guard lock(self->countMutex);
      probeAll = self->streams >= self->limits.streamProbeFrom;
      probeAnonymous = self->anonymousStreams >= self->limits.anonymousProbeFrom;
    }
    std::vector<std::shared_ptr<Session>> sessions;
    sessions.reserve(self->live.size());
    for (const auto& [raw, weak] : self->live)
      if (auto s = weak.lock(); s && s->streaming()) sessions.push_back(std::move(s));
    for (const auto& s : sessions) s->feedStream(now, last, probeAll, probeAnonymous);
    self->tellWhatLimitsDid(now);
    self->feedStreams();
  });
}

HttpServer::HttpServer(HttpLimits limits, HttpTls tls, Gate gate, Handler handle, const EventFeed& feed,
                       std::function<std::string(uint64_t)> missed)
    : impl_(std::make_shared<Impl>(limits, std::move(tls), std::move(gate), std::move(handle), feed, std::move(missed))) {}

HttpServer::~HttpServer() { stop(std::chrono::milliseconds(0)); }

namespace {

std::shared_ptr<net::ssl::context> MakeTlsContext(const HttpTls& files) {
  struct stat st {};
  if (::access(files.certificate.c_str(), R_OK) != 0)
    throw ServiceError("the TLS certificate " + files.certificate.string() + " cannot be read: " + std::strerror(errno));
  if (::stat(files.key.c_str(), &st) != 0 || ::access(files.key.c_str(), R_OK) != 0)
    throw ServiceError("the TLS key " + files.key.string() + " cannot be read: " + std::strerror(errno));
  if (st.st_mode & S_IROTH)
    throw ServiceError("the TLS key " + files.key.string() + " can be read by every user of this host; make it "
                       "readable by its owner (and group) only: chmod o-r " + files.key.string());
  auto ctx = std::make_shared<net::ssl::context>(net::ssl::context::tls_server);
  try {
    ctx->set_options(net::ssl::context::default_workarounds | net::ssl::context::no_sslv2 |
                     net::ssl::context::no_sslv3 | net::ssl::context::no_tlsv1 | net::ssl::context::no_tlsv1_1 |
                     net::ssl::context::single_dh_use);
    ctx->use_certificate_chain_file(files.certificate.string());
  } catch (const boost::system::system_error& e) {
    throw ServiceError("the TLS certificate " + files.certificate.string() + " cannot be used: " + e.what());
  }
  try {
    ctx->use_private_key_file(files.key.string(), net::ssl::context::pem);
  } catch (const boost::system::system_error& e) {
    throw ServiceError("the TLS key " + files.key.string() + " cannot be used: " + e.what());
  }
  if (SSL_CTX_check_private_key(ctx->native_handle()) != 1)
    throw ServiceError("the TLS key " + files.key.string() + " does not belong to the certificate " +
                       files.certificate.string());
  return ctx;
}

// Every connection is a descriptor: the soft limit of 1024 a shell gives would refuse clients long before
// the station's own caps do.
void RaiseDescriptorLimit(int connections) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  const rlim_t wanted = static_cast<rlim_t>(connections) + 256;
  if (limit.rlim_cur >= wanted) return;
  limit.rlim_cur = std::min(wanted, limit.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

void CheckTls(const HttpTls& tls) {
  if (tls.enabled()) MakeTlsContext(tls);
}

void HttpServer::start(const std::string& host, int port) {
  Impl& i = *impl_;
  if (i.tlsFiles.enabled()) i.ssl = MakeTlsContext(i.tlsFiles);
  RaiseDescriptorLimit(i.limits.connections);
  beast::error_code ec;
  const net::ip::address address = net::ip::make_address(host, ec);
  if (ec) throw ServiceError("\"" + host + "\" is not an IP address");
  const tcp::endpoint endpoint(address, static_cast<unsigned short>(port));
  // One station per address and port: the socket is not shared (no SO_REUSEPORT); only a restart past
  // connections of the last run that linger is allowed (SO_REUSEADDR).
  i.acceptor.open(endpoint.protocol(), ec);
  if (!ec) i.acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) i.acceptor.bind(endpoint, ec);
  if (!ec) i.acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) throw ServiceError(Format("cannot listen on %s:%d: %s", host, port, ec.message()));
  i.boundPort = i.acceptor.local_endpoint().port();
  for (int w = 0; w < i.limits.workers; ++w) i.workers.emplace_back([&i] { i.work(); });
  i.accept();
  i.feedStreams();
  i.ioThread = std::thread([&i] {
    // A handler that throws ends its connection, never the server.
    for (;;) {
      try {
        i.io.run();
        return;
      } catch (const std::exception&) {
      }
    }
  });
}

void HttpServer::onLimitsHeld(std::function<void(const std::string&)> tell) { impl_->tellLimits = std::move(tell); }

int HttpServer::port() const { return impl_->boundPort; }
bool HttpServer::tls() const { return impl_->tlsFiles.enabled(); }

void HttpServer::reloadTls() {
  Impl& i = *impl_;
  if (!i.tlsFiles.enabled()) return;
  auto fresh = MakeTlsContext(i.tlsFiles);
  const std::lock_guard lock(i.tlsMutex);
  i.ssl = std::move(fresh);
}

void HttpServer::stop(std::chrono::milliseconds grace) {
  Impl& i = *impl_;
  if (!i.ioThread.joinable()) return;
  // No new connection, no new request; the streams take what the feed still holds.
  net::post(i.io, [&i] {
    i.stopping = true;
    beast::error_code ignored;
    i.acceptor.close(ignored);
    std::vector<std::shared_ptr<Session>> idle;
    for (const auto& [raw, weak] : i.live)
      if (auto s = weak.lock(); s && !s->streaming()) idle.push_back(std::move(s));
    for (const auto& s : idle) s->close();
  });
  const auto end = Clock::now() + grace;
  while (Clock::now() < end && counts().streams > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Whoever is left is cut.
  net::post(i.io, [&i] {
    std::vector<std::shared_ptr<Session>> left;
    for (const auto& [raw, weak] : i.live)
      if (auto s = weak.lock()) left.push_back(std::move(s));
    for (const auto& s : left) s->close(true);
    i.tick.cancel();
    i.acceptPause.cancel();
    i.io.stop();
  });
  i.ioThread.join();
  std::deque<std::function<void()>> unrun, unrunKnown;
  {
    const std::lock_guard lock(i.jobsMutex);
    i.jobsEnd = true;
    unrun.swap(i.jobs);
    unrunKnown.swap(i.knownJobs);
  }
  i.jobsChanged.notify_all();
  for (std::thread& w : i.workers) w.join();
  i.workers.clear();
  unrun.clear();
  unrunKnown.clear();
  // The handlers still queued end their connections (they hold the server too): none is left behind.
  i.io.restart();
  while (i.io.poll() > 0) {
  }
}

HttpServer::Counts HttpServer::counts() const {
  const Impl& i = *impl_;
  Counts c;
  {
    const std::lock_guard lock(i.countMutex);
    c.connections = i.connections;
    c.streams = i.streams;
  }
  c.refused = i.refused;
  c.timedOut = i.timedOut;
  c.tooLarge = i.tooLarge;
  c.streamsDropped = i.streamsDropped;
  c.evicted = i.evicted;
  return c;
}

}  // namespace tarvel
