// The station service through real HTTP on 127.0.0.1: tarvelctl serve against simulated units.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "e2e/ServingStation.h"
#include "e2e/UnitSimProcess.h"
#include "records/RecordKeeper.h"
#include "support/ChildProcess.h"
#include "support/CtlProcess.h"
#include "support/EventStreamClient.h"
#include "support/TestFiles.h"

namespace tarvel {
namespace {

using nlohmann::json;
using std::chrono::seconds;
using testing::TempDir;
using testing::UnitSimProcess;
using namespace station_testing;

TEST(StationService, AJobStartedOverHttpProgramsTheUnitsAndItsEventsArriveInOrder) {
  ServingStation s(4, {"--verify-corrupt", "3:0x100"});
  ASSERT_NE(s.port, 0) << s.err();
  httplib::Client reader = s.client(s.read);
  const json before = Get(reader, "/api/state");
  EXPECT_EQ(before["control"], false);
  EXPECT_EQ(before["chip"], kChip);
  ASSERT_EQ(before["units"].size(), 4u);
  for (const json& u : before["units"]) EXPECT_TRUE(u["connected"].get<bool>()) << u;

  EventClient events(s, s.read);
  httplib::Client controller = s.client(s.control);
  EXPECT_EQ(Get(controller, "/api/state")["control"], true);
  const json started = Post(controller, "/api/command", R"({"command":"auto"})", 202);
  EXPECT_EQ(started["units"], json::array({1, 2, 3, 4}));
  ASSERT_TRUE(events.waitFor([](const auto& e) { return Count(e, "finished") == 4 && Count(e, "totals") >= 4; }))
      << "events: " << json(events.events()).dump();

  // Per unit: started, its phases with progress that only grows, then exactly one finished.
  const std::vector<json> all = events.events();
  for (int unit = 1; unit <= 4; ++unit) {
    std::vector<std::string> types;
    uint64_t done = 0;
    std::string phase;
    for (const json& e : all) {
      if (e.value("unit", 0) != unit || e["type"] == "counts" || e["type"] == "record") continue;
      types.push_back(e["type"]);
      if (e["type"] == "phase") phase = e["phase"], done = 0;
      if (e["type"] == "progress") {
        EXPECT_EQ(e["phase"], phase);
        EXPECT_GE(e["done"].get<uint64_t>(), done);
        done = e["done"];
      }
      if (e["type"] == "finished") {
        EXPECT_EQ(e["result"], unit == 3 ? "failed" : "ok") << e;
        if (unit == 3) {
          EXPECT_EQ(e["status"], 0x31) << e;
        }
      }
    }
    ASSERT_FALSE(types.empty()) << "unit " << unit;
    EXPECT_EQ(types.front(), "started") << "unit " << unit;
    EXPECT_EQ(types.back(), "finished") << "unit " << unit;
    EXPECT_EQ(std::count(types.begin(), types.end(), "finished"), 1) << "unit " << unit;
  }
  const std::vector<uint64_t> ids = events.ids();
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()) && std::adjacent_find(ids.begin(), ids.end()) == ids.end());

  // The state agrees: counts, yield, the failing unit marked with its message.
  const json after = Get(reader, "/api/state");
  EXPECT_EQ(after["totals"]["ok"], 3);
  EXPECT_EQ(after["totals"]["ng"], 1);
  EXPECT_DOUBLE_EQ(after["totals"]["yield"].get<double>(), 0.75);
  EXPECT_EQ(after["units"][2]["result"], "failed");
  EXPECT_EQ(after["units"][2]["marked"], true);
  EXPECT_EQ(after["units"][2]["message"], "数据编程校验错误!");
  ASSERT_EQ(after["failures"].size(), 1u);
  EXPECT_EQ(after["failures"][0]["unit"], 3);

  // A client coming back with the last id it saw gets what it missed, nothing twice.
  EventClient late(s, s.read, std::to_string(ids[ids.size() / 2]));
  ASSERT_TRUE(late.waitFor([&](const auto& e) { return e.size() >= ids.size() - ids.size() / 2 - 1; }));
  EXPECT_EQ(late.ids().front(), ids[ids.size() / 2] + 1);

  // The records of the job, read back over HTTP.
  const auto failed = reader.Get("/api/records?result=failed");
  ASSERT_TRUE(failed);
  EXPECT_EQ(json::parse(failed->body)["unit"], 3) << failed->body;
  const json report = Get(reader, "/api/report?by=unit");
  ASSERT_EQ(report["groups"].size(), 4u);
  EXPECT_EQ(report["failures"][0]["status"], 0x31);

  // The good units' chips hold the image.
  EXPECT_EQ(s.stop(), 128 + SIGTERM);
  s.sim->stop();
  for (int unit : {1, 2, 4}) {
    const auto chip = testing::ReadBytes(s.dir / ("unit" + std::to_string(unit) + "-flash.bin"));
    ASSERT_GE(chip.size(), s.image.size());
    EXPECT_TRUE(std::equal(s.image.begin(), s.image.end(), chip.begin())) << "unit " << unit;
  }
  EXPECT_NE(s.err().find("Station service"), std::string::npos);
}

// A job started with a named token is that token holder's: the panel line names the holder and its
// address, the command event names it, and so does every record of the job, which the records and the
// report can then be narrowed to and grouped by, over HTTP and with tarvelctl alike.
TEST(StationService, AJobStartedWithANamedTokenIsItsHoldersInPanelEventAndRecords) {
  const std::string alice = "alice-token-0123456789", bob = "bob-reads-0123456789";
  ServingStation s(2, {}, {}, true, "127.0.0.1:0",
                   "# who may work this station\nalice control " + alice + "\nbob read " + bob + "\n");
  ASSERT_NE(s.port, 0) << s.err();
  httplib::Client asBob = s.client(bob), asAlice = s.client(alice);
  EXPECT_EQ(Get(asBob, "/api/state")["control"], false);
  Post(asBob, "/api/command", R"({"command":"auto"})", 403);
  EventClient events(s, s.read);
  EXPECT_EQ(Post(asAlice, "/api/command", R"({"command":"auto"})", 202)["units"], json::array({1, 2}));
  ASSERT_TRUE(events.waitFor([](const auto& e) { return Count(e, "finished") == 2 && Count(e, "record") >= 2; }))
      << json(events.events()).dump();
  for (const json& e : events.events())
    if (e["type"] == "command") {
      EXPECT_EQ(e["command"], "auto");
      EXPECT_EQ(e["by"], "alice");
    }
  EXPECT_EQ(Count(events.events(), "command"), 1u);

  const auto listed = asBob.Get("/api/records?started_by=alice");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->status, 200) << listed->body;
  std::istringstream lines(listed->body);
  int records = 0;
  for (std::string line; std::getline(lines, line); ++records) EXPECT_EQ(json::parse(line)["started_by"], "alice") << line;
  EXPECT_EQ(records, 2);
  EXPECT_EQ(asBob.Get("/api/records?started_by=bob")->body, "");
  const json report = Get(asBob, "/api/report?by=started_by");
  EXPECT_EQ(report["by"], "started_by");
  ASSERT_EQ(report["groups"].size(), 1u) << report;
  EXPECT_EQ(report["groups"][0]["key"], "alice");
  EXPECT_EQ(report["groups"][0]["parts"], 2);

  EXPECT_EQ(s.stop(), 128 + SIGTERM);
  const std::string panel = testing::ReadText(s.io / "out") + s.err();
  EXPECT_NE(panel.find("Station service (alice@127.0.0.1): auto started on C1, C2."), std::string::npos) << panel;

  const auto byName = testing::RunTarvelctl(
      TARVELCTL_PATH, {"--dir", s.dir.path().string(), "records", "--started-by", "alice", "--format", "csv"}, seconds(30));
  ASSERT_EQ(byName.status, 0) << byName.err;
  EXPECT_EQ(std::count(byName.out.begin(), byName.out.end(), '\n'), 3) << byName.out;  // the header and two records
  const auto grouped = testing::RunTarvelctl(
      TARVELCTL_PATH, {"--dir", s.dir.path().string(), "report", "--by", "started-by", "--json"}, seconds(30));
  ASSERT_EQ(grouped.status, 0) << grouped.err;
  EXPECT_EQ(json::parse(grouped.out)["groups"][0]["key"], "alice") << grouped.out;
}

// The plant's monitoring scrapes /metrics: a valid exposition (promtool checks it, before, during and
// after a job), whose part counts are the report's.
TEST(StationService, MetricsTellTheMonitoringWhatTheReportSays) {
  ServingStation s(3, {"--verify-corrupt", "2:0x10"});
  ASSERT_NE(s.port, 0) << s.err();
  httplib::Client reader = s.client(s.read);
  auto scrape = [&] {
    const auto r = reader.Get("/metrics");
    EXPECT_TRUE(r && r->status == 200);
    if (!r) return std::string();
    EXPECT_EQ(r->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    testing::WriteText(s.io / "metrics.txt", r->body);
    std::string out;
    EXPECT_EQ(testing::RunCommand("promtool check metrics < " + (s.io / "metrics.txt").string() + " 2>&1", &out), 0)
        << out << r->body;
    return r->body;
  };
  const std::string before = scrape();
  EXPECT_NE(before.find("tarvel_units_connected 3\n"), std::string::npos) << before;
  EXPECT_NE(before.find("tarvel_parts_total{unit=\"1\",result=\"ok\"} 0\n"), std::string::npos) << before;

  EventClient events(s, s.read);
  httplib::Client controller = s.client(s.control);
  Post(controller, "/api/command", R"({"command":"auto"})", 202);
  // While the units work: a valid exposition too.
  ASSERT_TRUE(events.waitFor([](const auto& e) { return Count(e, "phase") >= 1; }));
  scrape();
  ASSERT_TRUE(events.waitFor([](const auto& e) { return Count(e, "finished") == 3 && Count(e, "record") == 3; }));
  Post(controller, "/api/command", R"({"command":"auto"})", 202);
  ASSERT_TRUE(events.waitFor([](const auto& e) { return Count(e, "finished") == 6 && Count(e, "record") == 6; }));

  const std::string after = scrape();
  const json report = Get(reader, "/api/report?by=unit");
  ASSERT_EQ(report["groups"].size(), 3u) << report;
  for (const json& g : report["groups"]) {
    const std::string unit = g["key"].get<std::string>();
    const int64_t ok = g["good"], ng = g["records"].get<int64_t>() - ok;
    EXPECT_NE(after.find("tarvel_parts_total{unit=\"" + unit + "\",result=\"ok\"} " + std::to_string(ok) + "\n"),
              std::string::npos) << unit << "\n" << after;
    EXPECT_NE(after.find("tarvel_parts_total{unit=\"" + unit + "\",result=\"ng\"} " + std::to_string(ng) + "\n"),
              std::string::npos) << unit << "\n" << after;
  }
  EXPECT_NE(after.find("tarvel_parts_total{unit=\"2\",result=\"ng\"} 2\n"), std::string::npos) << after;
  EXPECT_NE(after.find("tarvel_operation_duration_seconds_count{operation=\"auto\"} 6\n"), std::string::npos) << after;
  EXPECT_NE(after.find("tarvel_records_stored_total 6\n"), std::string::npos) << after;
  EXPECT_NE(after.find("tarvel_event_stream_clients 1\n"), std::string::npos) << after;
  s.stop();  // which ends the event stream
}

// Started by systemd as a Type=notify service: READY=1 comes once the units have answered the search
// and the service listens, the watchdog is fed from the logic thread as often as asked, and STOPPING=1
// comes when a signal ends it. The manager's socket is the test's.
TEST(StationService, TellsTheServiceManagerWhenItIsReadyAndFeedsItsWatchdog) {
  testing::TempDir sockets;
  const std::string path = (sockets / "notify").string();
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  std::vector<std::string> messages;
  std::mutex mutex;
  std::atomic<bool> done{false};
  std::thread listener([&] {
    while (!done) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) != 1) continue;
      char buffer[4096];
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) continue;
      const std::lock_guard lock(mutex);
      messages.emplace_back(buffer, static_cast<size_t>(n));
    }
  });
  ::setenv("NOTIFY_SOCKET", path.c_str(), 1);
  ::setenv("WATCHDOG_USEC", "200000", 1);
  auto s = std::make_unique<ServingStation>(2, std::vector<std::string>{});
  ::unsetenv("NOTIFY_SOCKET");
  ::unsetenv("WATCHDOG_USEC");
  ASSERT_NE(s->port, 0) << s->err();
  auto count = [&](const std::string& text) {
    const std::lock_guard lock(mutex);
    return std::count_if(messages.begin(), messages.end(), [&](const std::string& m) { return m.find(text) != std::string::npos; });
  };
  for (int i = 0; i < 600 && count("WATCHDOG=1") < 5; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_GE(count("WATCHDOG=1"), 5);
  EXPECT_EQ(s->stop(), 128 + SIGTERM);
  done = true;
  listener.join();
  ::close(fd);

  ASSERT_EQ(count("READY=1"), 1);
  for (const std::string& message : messages) {
    if (message.find("READY=1") == std::string::npos) continue;
    EXPECT_NE(message.find("STATUS=serving on http://127.0.0.1:"), std::string::npos) << message;
    // By then both units had answered the search.
    EXPECT_NE(message.find("2 of 2 units connected"), std::string::npos) << message;
  }
  EXPECT_EQ(count("STOPPING=1"), 1);
}

// Each refusal, and that it started nothing: the units get one job only, the one allowed.
TEST(StationService, RefusesWhatItMustNotDoAndStartsNothingHalfway) {
  ServingStation s(2, {"--wire-speed"});
  ASSERT_NE(s.port, 0) << s.err();
  std::filesystem::create_directories(s.dir / "projects");
  std::filesystem::create_symlink("/etc/passwd", s.dir / "escape.pmw");
  EventClient events(s, s.read);
  httplib::Client anonymous = s.client(), reader = s.client(s.read), controller = s.client(s.control),
                  stranger = s.client("0123456789abcdef0123456789abcdef");
  struct Case {
    const char* what;
    httplib::Client* client;
    std::string path, body;
    int status;
  };
  const std::string huge = R"({"command":")" + std::string(100000, 'a') + "\"}";
  const std::vector<Case> cases = {
      {"no token", &anonymous, "/api/command", R"({"command":"auto"})", 403},
      {"read-only token", &reader, "/api/command", R"({"command":"auto"})", 403},
      {"unknown token", &stranger, "/api/state", "", 401},
      {"body too large", &controller, "/api/command", huge, 413},
      {"not JSON", &controller, "/api/command", "auto", 400},
      {"unknown command", &controller, "/api/command", R"({"command":"format-disk"})", 400},
      {"unknown field of a command", &controller, "/api/command", R"({"command":"find","x":1})", 400},
      {"unknown field of a project", &controller, "/api/project", R"({"path":"line.pmw","force":true})", 400},
      {"absolute path", &controller, "/api/project", R"({"path":"/etc/passwd"})", 403},
      {"path with ..", &controller, "/api/project", R"({"path":"projects/../../x.pmw"})", 403},
      {"link out of the directory", &controller, "/api/project", R"({"path":"escape.pmw"})", 403},
      {"missing project", &controller, "/api/project", R"({"path":"none.pmw"})", 404},
      {"not a project", &controller, "/api/project", R"({"path":"fw.bin"})", 422},
      {"records of nothing", &reader, "/api/records?unit=11", "", 400},
  };
  for (const Case& c : cases) {
    const auto r = c.body.empty() ? c.client->Get(c.path.c_str()) : c.client->Post(c.path.c_str(), c.body, "application/json");
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->status, c.status) << c.what << ": " << r->body;
    EXPECT_TRUE(json::parse(r->body, nullptr, false).contains("error")) << c.what << ": " << r->body;
  }
  // A page of another site reaching 127.0.0.1 under a name of its own.
  const auto rebound = anonymous.Get("/api/state", {{"Host", "evil.example:80"}});
  ASSERT_TRUE(rebound);
  EXPECT_EQ(rebound->status, 403);

  // While the units work, every command and project is refused.
  Post(controller, "/api/command", R"({"command":"auto"})", 202);
  const json busy = Post(controller, "/api/command", R"({"command":"erase"})", 409);
  EXPECT_NE(busy.value("error", "").find("busy"), std::string::npos) << busy;
  Post(controller, "/api/project", R"({"path":"fw.bin"})", 409);
  ASSERT_TRUE(events.waitFor([](const auto& e) { return Count(e, "finished") == 2; }));
  EXPECT_EQ(Count(events.events(), "started"), 2u) << "only the allowed job started";
  EXPECT_EQ(s.stop(), 128 + SIGTERM);
}

TEST(StationService, WithoutUnitsACommandIsRefusedAndOtherAddressesNeedATokenForEverything) {
  ServingStation s(1, {"--silent", "1"}, {}, /*find=*/false, "0.0.0.0:0");
  ASSERT_NE(s.port, 0) << s.err();
  EXPECT_EQ(s.url, "http://" + HostName() + ":" + std::to_string(s.port) + "/") << "an address one can open";
  EXPECT_NE(s.err().find("tarvelctl: warning: " + s.url + " is served without TLS: the tokens"), std::string::npos)
      << s.err();
  httplib::Client anonymous = s.client(), reader = s.client(s.read), controller = s.client(s.control);
  EXPECT_NE(Get(anonymous, "/api/state", 401).value("error", "").find("token"), std::string::npos);
  // The search the station starts with asks the silent unit in vain; until it has given up, the station
  // is busy, which is refused too.
  json refused;
  for (int i = 0; i < 100; ++i, std::this_thread::sleep_for(std::chrono::milliseconds(100))) {
    refused = Post(controller, "/api/command", R"({"command":"auto"})", 409);
    if (refused.value("error", "").find("busy") == std::string::npos) break;
  }
  EXPECT_NE(refused.value("error", "").find("no unit is connected"), std::string::npos) << refused;
  // The token files are the owner's alone.
  for (const char* name : {"station.token", "station-read.token"}) {
    struct stat st {};
    ASSERT_EQ(::stat(s.path(name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
}

TEST(StationService, ATokenFileOthersCanReadIsRefused) {
  TempDir dir;
  testing::WriteText(dir / "station.token", "0123456789abcdef0123456789abcdef\n");
  ::chmod((dir / "station.token").c_str(), 0644);
  const auto run = testing::RunTarvelctl(TARVELCTL_PATH, {"--dir", dir.path().string(), "serve", "--listen", "127.0.0.1:0"},
                                         seconds(30));
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.err.find("can be read by others"), std::string::npos) << run.err;
}

// One station per address and port: a second one on a port in use says so and ends with status 2; the
// first goes on answering.
TEST(StationService, ASecondStationOnAPortInUseIsRefused) {
  ServingStation s(1, {}, {}, /*find=*/false);
  ASSERT_NE(s.port, 0) << s.err();
  EXPECT_EQ(s.err().find("without TLS"), std::string::npos) << "loopback is no network";
  TempDir other;
  const auto run = testing::RunTarvelctl(
      TARVELCTL_PATH, {"--dir", other.path().string(), "serve", "--listen", "127.0.0.1:" + std::to_string(s.port)},
      seconds(30));
  EXPECT_EQ(run.status, 2) << run.err;
  EXPECT_NE(run.err.find("cannot listen on 127.0.0.1:" + std::to_string(s.port)), std::string::npos) << run.err;
  httplib::Client reader = s.client(s.read);
  for (int i = 0; i < 20; ++i) Get(reader, "/api/state", 200);
}

// A signal ends the station whatever its clients do: requests that trickle in a byte at a time and an
// event-stream client that never reads do not hold it. The operations it cuts short end as interrupted,
// and a client of the event stream gets those results before the station goes.
TEST(StationService, ASignalEndsTheStationWhateverItsClientsDo) {
  ServingStation s(2, {"--silent-after", "2:4"});
  ASSERT_NE(s.port, 0) << s.err();
  EventClient watcher(s, s.read);
  httplib::Client controller = s.client(s.control);
  Post(controller, "/api/command", R"({"command":"auto"})", 202);
  // Unit 1 finishes; unit 2 waits for a reply that does not come.
  ASSERT_TRUE(watcher.waitFor([](const std::vector<json>& events) {
    for (const json& e : events)
      if (e["type"] == "finished" && e["unit"] == 1) return true;
    return false;
  }));
  std::vector<int> slow;
  for (int i = 0; i < 5; ++i) slow.push_back(RawConnection(s.port, "GET /api/state HTTP/1.1\r\nHo"));
  slow.push_back(RawConnection(s.port, "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                                           s.read + "\r\n\r\n"));  // and never reads
  std::atomic<bool> trickling{true};
  // A byte every half second on each, for 30 s at most: a station that waited for these clients would
  // end only then, and fail below instead of hanging the test.
  std::thread trickle([&] {
    const auto until = std::chrono::steady_clock::now() + seconds(30);
    while (trickling && std::chrono::steady_clock::now() < until) {
      for (int fd : slow) (void)!::send(fd, "s", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the attacker's pace, not a wait
    }
  });
  const auto sent = std::chrono::steady_clock::now();
  ::kill(s.pid, SIGINT);
  int status = 0;
  ::waitpid(s.pid, &status, 0);
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
  s.pid = -1;
  trickling = false;
  trickle.join();
  for (int fd : slow) ::close(fd);
  std::cout << "[ measured ] the station ended " << took << " s after SIGINT, with six slow clients\n";
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 130) << s.err();
  // Against clients that would hold it for as long as they trickle (30 s here and more): a bound on
  // waiting for them, with room for a busy machine, not a measure of speed.
  EXPECT_LT(took, 10.0);
  const std::vector<json> events = watcher.events();
  const auto cut = std::find_if(events.begin(), events.end(),
                                [](const json& e) { return e["type"] == "finished" && e["unit"] == 2; });
  ASSERT_NE(cut, events.end()) << "the event stream got the interrupted result";
  EXPECT_EQ((*cut)["status"], 260);
  EXPECT_NE(s.err().find("  C2 "), std::string::npos) << "the summary is written";
}

// A hundred followers of the event stream during a job: each sees every result (the load test with its
// figures is bench/run.sh's; this one only checks that nobody is left out).
TEST(StationService, AHundredClientsOnTheEventStreamEachSeeEveryResult) {
  ServingStation s(4, {});
  ASSERT_NE(s.port, 0) << s.err();
  std::vector<std::unique_ptr<EventClient>> clients;
  // From the first event the station holds: a client that connects late still gets the whole job.
  for (int k = 0; k < 100; ++k) clients.push_back(std::make_unique<EventClient>(s, s.read, "0"));
  httplib::Client controller = s.client(s.control);
  Post(controller, "/api/command", R"({"command":"auto"})", 202);
  for (size_t k = 0; k < clients.size(); ++k)
    EXPECT_TRUE(clients[k]->waitFor([](const auto& e) { return Count(e, "finished") == 4; }, seconds(30))) << "client " << k;
  EXPECT_EQ(s.stop(), 128 + SIGTERM);  // which ends the streams
}

TEST(StationService, AProjectLoadedOverHttpIsTheStationsJob) {
  ServingStation s(2, {});
  ASSERT_NE(s.port, 0) << s.err();
  // A project made by another run of the same station.
  s.stop();
  const auto saved = testing::RunTarvelctl(
      TARVELCTL_PATH, {"--dir", s.dir.path().string(), "select", kChip, "load", s.path("fw.bin"), "project-save", s.path("line.pmw")},
      seconds(30));
  ASSERT_EQ(saved.status, 0) << saved.err;
  ServingStation again(1, {}, {"--project-dir", s.dir.path().string()});
  ASSERT_NE(again.port, 0) << again.err();
  EventClient events(again, again.read, "0");
  httplib::Client controller = again.client(again.control);
  const json loaded = Post(controller, "/api/project", R"({"path":"line.pmw"})", 200);
  EXPECT_EQ(loaded["chip"], kChip);
  EXPECT_EQ(Get(controller, "/api/state")["project"]["name"], "line.pmw");
  EXPECT_TRUE(events.waitFor([](const auto& e) { return Count(e, "project") == 1; }));
  EXPECT_EQ(again.stop(), 128 + SIGTERM);
}

}  // namespace
}  // namespace tarvel
