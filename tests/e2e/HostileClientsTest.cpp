// The station service against clients that mean it harm, and over TLS: tarvelctl serve on 127.0.0.1,
// attacked from other loopback addresses (127.0.0.2 and up), while a client with the token goes on using it.
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "e2e/ServingStation.h"
#include "support/CtlProcess.h"
#include "support/TlsFiles.h"

namespace tarvel {
namespace {

using namespace station_testing;
using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// The most memory the process has held (VmHWM), in MiB.
double PeakMemoryMiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024.0;
  return -1;
}

// The station closed this connection (what the client did not read may still wait in it).
bool Dropped(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// Waits until the station has closed every one of `fds`; the seconds it took, or -1 past `limit`.
double WaitUntilDropped(const std::vector<int>& fds, Clock::time_point from, std::chrono::seconds limit) {
  while (Clock::now() - from < limit) {
    if (std::all_of(fds.begin(), fds.end(), Dropped)) return SecondsSince(from);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return -1;
}

void CloseAll(std::vector<int>& fds) {
  for (int fd : fds)
    if (fd >= 0) ::close(fd);
  fds.clear();
}

// Hundreds of connections: more than a shell's 1024 descriptors would allow with the station's own.
void RaiseDescriptorLimit() {
  rlimit l{};
  ::getrlimit(RLIMIT_NOFILE, &l);
  l.rlim_cur = l.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &l);
}

// How big the attack is: scaled to run in seconds here, or as it was first made (TARVEL_ATTACK=full, which
// bench/run.sh sets).
struct AttackSize {
  size_t headerBytes;  // sent by each of five connections
  int tricklers;       // from two addresses
  std::chrono::milliseconds tricklePace;
  int halfRequests;  // a hundred from each address
  int nonReaders;    // sixty from each address
  bool full;
};

const AttackSize& Size() {
  static const AttackSize kScaled{4u << 20, 100, std::chrono::milliseconds(500), 300, 120, false};
  static const AttackSize kFull{100'000'000, 250, std::chrono::milliseconds(5000), 1000, 200, true};
  const char* which = std::getenv("TARVEL_ATTACK");
  return which && std::string(which) == "full" ? kFull : kScaled;
}

// The n-th address of a group of attackers: 127.0.<group>.<n + 1>.
std::string Attacker(int group, int n) { return "127.0." + std::to_string(group) + "." + std::to_string(n + 1); }

// The attacks on the station as they were first made, each scaled to run in seconds: headers without end,
// requests that trickle in, half requests by the hundred, event-stream clients that never read, a signal
// while they hold on, a second station on the same port. Through all of it a client with the token is
// answered at once, the station's memory stays small, and each attacker is dropped at its deadline.
TEST(HostileClients, EveryAttackLeavesTheStationServingItsTokenHolders) {
  RaiseDescriptorLimit();
  ServingStation s(2, {});
  ASSERT_NE(s.port, 0) << s.err();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(s.port) + "\r\n";
  EventClient watcher(s, s.control);
  ASSERT_TRUE(watcher.connected());

  const AttackSize& size = Size();
  // The token holder's answers before the attack, to compare with.
  httplib::Client controller = s.client(s.control);
  double before = 0;
  for (int k = 0; k < 20; ++k) {
    const auto t = Clock::now();
    Get(controller, "/api/state");
    before = std::max(before, SecondsSince(t));
  }
  // Five connections that send 8000-byte headers for as long as the station takes them.
  std::atomic<int> bigEnded{0};
  std::vector<std::thread> big;
  for (int k = 0; k < 5; ++k)
    big.emplace_back([&] {
      const int fd = RawConnection(s.port, "GET /api/state HTTP/1.1\r\n" + host, "127.0.1.1");
      ASSERT_GE(fd, 0);
      const timeval limit{20, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      const std::string header = "X-Filler: " + std::string(8000, 'a') + "\r\n";
      for (size_t sent = 0; sent < size.headerBytes;) {
        const ssize_t n = ::send(fd, header.data(), header.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
      // Refused: a 431, or the connection ended before it could be read.
      char answer[64] = {};
      const ssize_t n = ::recv(fd, answer, sizeof answer - 1, 0);
      if (n <= 0 || std::string(answer).starts_with("HTTP/1.1 431")) ++bigEnded;
      ::close(fd);
    });
  // Requests that trickle in a byte at a time, and half request lines by the hundred.
  const auto attackStart = Clock::now();
  std::vector<int> tricklers, halves;
  for (int k = 0; k < size.tricklers; ++k)
    tricklers.push_back(RawConnection(s.port, "GET /api/state HTTP/1.1\r\nH", Attacker(2, k % 2).c_str()));
  for (int k = 0; k < size.halfRequests; ++k)
    halves.push_back(RawConnection(s.port, "GET /api/sta", Attacker(3, k / 100).c_str()));
  ASSERT_EQ(std::count(tricklers.begin(), tricklers.end(), -1) + std::count(halves.begin(), halves.end(), -1), 0);
  if (!size.full) {
    // One address may hold 128 connections: of 150 more from one, the newest 22 are refused at once; the
    // first 128 wait for their deadline.
    std::vector<int> crowd;
    for (int k = 0; k < 150; ++k) crowd.push_back(RawConnection(s.port, "GET /api/sta", "127.0.4.1"));
    const double crowdAnswered =
        WaitUntilDropped(std::vector<int>(crowd.begin() + 128, crowd.end()), Clock::now(), seconds(5));
    EXPECT_GE(crowdAnswered, 0) << "the connections over the address's cap were refused at once";
    for (size_t k = 0; k < 128; ++k) EXPECT_FALSE(Dropped(crowd[k])) << "connection " << k << " of one address";
    halves.insert(halves.end(), crowd.begin(), crowd.end());
  }
  std::atomic<bool> trickling{true};
  std::thread trickle([&] {
    while (trickling && SecondsSince(attackStart) < 30) {
      for (int fd : tricklers) (void)!::send(fd, "o", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      std::this_thread::sleep_for(size.tricklePace);  // the attacker's pace, not a wait
    }
  });

  // Meanwhile the token holder starts a job and reads the state, and is answered at once every time.
  // The time until a request is answered. With every connection taken (the full attack), a newcomer is
  // refused until some attacker has idled for a second and can be let go: the client tries again.
  double slowest = 0;
  auto answered = [&](auto request, int expected) {
    const auto t = Clock::now();
    for (;;) {
      const httplib::Result r = request();
      const bool noRoom = r && r->status == 503 && r->body.find("too many connections") != std::string::npos;
      if (r && !noRoom) {
        EXPECT_EQ(r->status, expected) << r->body;
        break;
      }
      if (SecondsSince(t) > 30) {
        ADD_FAILURE() << "no answer for 30 s";
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the client's pace before it tries again
    }
    slowest = std::max(slowest, SecondsSince(t));
  };
  answered([&] { return controller.Post("/api/command", R"({"command":"auto"})", "application/json"); }, 202);
  while (SecondsSince(attackStart) < 4) answered([&] { return controller.Get("/api/state"); }, 200);
  EXPECT_TRUE(watcher.waitFor([](const auto& e) { return Count(e, "finished") == 2; }));

  // The request deadline (10 s from a connection's first byte) ends every trickler and half request.
  const double tricklersGone = WaitUntilDropped(tricklers, attackStart, seconds(30));
  const double halvesGone = WaitUntilDropped(halves, attackStart, seconds(30));
  trickling = false;
  trickle.join();
  for (std::thread& t : big) t.join();
  CloseAll(tricklers);
  CloseAll(halves);
  std::cout << "[ measured ] the token holder's slowest answer during the attack: " << slowest << " s (before it: "
            << before << " s); tricklers "
            << "dropped after " << tricklersGone << " s, half requests after " << halvesGone << " s\n";
  EXPECT_LT(slowest, 2.0);
  EXPECT_GT(tricklersGone, 0) << "tricklers still connected after 30 s";
  EXPECT_LT(tricklersGone, 12.0);
  EXPECT_GT(halvesGone, 0) << "half requests still connected after 30 s";
  EXPECT_LT(halvesGone, 12.0);
  EXPECT_EQ(bigEnded, 5);
  // The log says what the limits held off.
  const auto told = Clock::now();
  while (s.err().find("requests cut at their deadline") == std::string::npos && SecondsSince(told) < 30)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_NE(s.err().find("Station service, limits held:"), std::string::npos) << s.err();
  EXPECT_NE(s.err().find("connections refused (too many in all or from one address)"), std::string::npos);

  // On the idle station: event-stream clients without a token that never read. No more than half of the
  // slots go to clients without a token; a token holder still gets a stream, and the non-readers are
  // dropped once they have shown that they do not read.
  std::vector<int> nonReaders;
  const std::string subscribe = "GET /api/events HTTP/1.1\r\n" + host + "\r\n";
  for (int k = 0; k < size.nonReaders; ++k)
    nonReaders.push_back(RawConnection(s.port, subscribe, Attacker(5, k / 60).c_str()));
  const auto idleStart = Clock::now();
  EventClient late(s, s.read);
  EXPECT_TRUE(late.connected()) << "a token holder gets a stream while non-readers hold the rest";
  const double nonReadersGone = WaitUntilDropped(nonReaders, idleStart, seconds(30));
  CloseAll(nonReaders);
  std::cout << "[ measured ] " << size.nonReaders << " non-reading event-stream clients dropped after " << nonReadersGone
            << " s on an idle station\n";
  EXPECT_GT(nonReadersGone, 0) << "non-readers still connected after 30 s";
  EXPECT_LT(nonReadersGone, 10.0);
  EXPECT_EQ(Get(controller, "/api/state")["busy"], false);

  // A second station on the same address and port is refused.
  TempDir other;
  const auto second = testing::RunTarvelctl(
      TARVELCTL_PATH, {"--dir", other.path().string(), "serve", "--listen", "127.0.0.1:" + std::to_string(s.port)},
      seconds(30));
  EXPECT_EQ(second.status, 2) << second.err;

  const double peak = PeakMemoryMiB(s.pid);
  std::cout << "[ measured ] the station's peak memory through the attack: " << peak << " MiB\n";
  EXPECT_GT(peak, 0);
#if !defined(__SANITIZE_ADDRESS__)  // the sanitizer's shadow memory and quarantine are no station's
  EXPECT_LT(peak, 100.0);
#endif

  // SIGTERM while slow clients hold on: the station ends at once, with its summary.
  std::vector<int> slow;
  for (int k = 0; k < 5; ++k) slow.push_back(RawConnection(s.port, "GET /api/state HTTP/1.1\r\nHo", "127.0.6.1"));
  slow.push_back(RawConnection(s.port, "GET /api/events HTTP/1.1\r\n" + host + "Authorization: Bearer " + s.read + "\r\n\r\n"));
  const auto term = Clock::now();
  ::kill(s.pid, SIGTERM);
  int status = 0;
  ::waitpid(s.pid, &status, 0);
  const double took = SecondsSince(term);
  s.pid = -1;
  CloseAll(slow);
  std::cout << "[ measured ] SIGTERM ended the station after " << took << " s\n";
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 128 + SIGTERM);
  EXPECT_LT(took, 2.0);
  EXPECT_NE(s.err().find("  C2 "), std::string::npos) << "the summary is written";
}

bool UnitsConnected(const json& state) {
  if (!state.is_object() || state["units"].empty()) return false;
  return std::all_of(state["units"].begin(), state["units"].end(), [](const json& u) { return u["connected"] == true; });
}

// Over TLS: a client that verifies the certificate gets the state, a plain HTTP request is refused, and
// SIGHUP with a new certificate serves the new one while the units stay connected.
TEST(HostileClients, TlsServesAVerifiedStateAndTakesANewCertificateOnSighup) {
  TempDir certs;
  const testing::ServedCertificate served(certs.path());
  const std::filesystem::path& cert = served.cert;
  const std::filesystem::path& key = served.key;
  ServingStation s(2, {}, {"--tls-cert", cert.string(), "--tls-key", key.string()});
  ASSERT_NE(s.port, 0) << s.err();
  EXPECT_TRUE(s.url.starts_with("https://")) << s.url;
  const std::string https = "https://127.0.0.1:" + std::to_string(s.port);
  auto state = [&](const std::string& ca) {
    return testing::Curl("--cacert " + ca + " -H 'Authorization: Bearer " + s.read + "' " + https + "/api/state");
  };
  // The units may answer the search late on a loaded machine.
  json before;
  for (int k = 0; k < 100 && !UnitsConnected(before); ++k) {
    const testing::CurlRun r = state((certs / "first.pem").string());
    ASSERT_EQ(r.status, 0) << r.out;
    before = json::parse(r.out, nullptr, false);
    if (!UnitsConnected(before)) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(UnitsConnected(before)) << before.dump();
  EXPECT_EQ(before["chip"], kChip);

  // A client that trusts another certificate does not talk to this station; plain HTTP is refused.
  EXPECT_NE(state((certs / "second.pem").string()).status, 0);
  const testing::CurlRun plain = testing::Curl("http://127.0.0.1:" + std::to_string(s.port) + "/api/state");
  EXPECT_NE(plain.out.find("TLS only"), std::string::npos) << plain.out;
  EXPECT_EQ(plain.out.find("\"units\""), std::string::npos) << plain.out;

  // A new certificate in place, then SIGHUP.
  served.renew("second");
  ::kill(s.pid, SIGHUP);
  testing::CurlRun after;
  for (int k = 0; k < 200 && after.status != 0; ++k) {
    after = state((certs / "second.pem").string());
    if (after.status != 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(after.status, 0) << after.out << s.err();
  EXPECT_TRUE(UnitsConnected(json::parse(after.out, nullptr, false))) << after.out;
  EXPECT_NE(state((certs / "first.pem").string()).status, 0) << "the old certificate is no longer served";
  // The units were never let go: the station did not search again.
  EXPECT_EQ(s.err().find("Searching"), s.err().rfind("Searching")) << s.err();

  // A key every user may read is refused at start.
  ::chmod(key.c_str(), 0644);
  TempDir other;
  const auto open = testing::RunTarvelctl(TARVELCTL_PATH,
                                          {"--dir", other.path().string(), "serve", "--listen", "127.0.0.1:0",
                                           "--tls-cert", cert.string(), "--tls-key", key.string()},
                                          seconds(30));
  EXPECT_EQ(open.status, 2);
  EXPECT_NE(open.err.find("chmod o-r"), std::string::npos) << open.err;
  EXPECT_EQ(s.stop(), 128 + SIGTERM);
}

}  // namespace
}  // namespace tarvel
