// One job, one unit failing, run by each front end of the station: tarvelctl on its own, tarvelctl serving
// it over HTTP, and the desktop program serving it. Each tells the same counts wherever it tells them (the
// closing summary, /api/state, the production records' report), sends a `record` event for each stored
// record, gives a result one message, and writes every time in UTC.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>

#include "e2e/UnitSimProcess.h"
#include "support/ChildProcess.h"
#include "support/CtlProcess.h"
#include "support/EventStreamClient.h"
#include "support/JsonLines.h"
#include "support/TestFiles.h"
#include "support/TlsFiles.h"

namespace tarvel {
namespace {

using nlohmann::json;
using std::chrono::seconds;
using testing::TempDir;

// Per unit (1 and 2): OK and NG.
using Counts = std::vector<std::pair<int64_t, int64_t>>;
// Pairs are compared in the order the units are listed, so index 0 is unit 1 (one OK, no NG) and
// index 1 is unit 2 (no OK, one NG).
const Counts kExpected = {{1, 0}, {0, 1}};  // unit 2 reads back one byte wrong

// Builds (ok, ng) pairs in array order, so the comparison with kExpected relies on unit 1 coming
// first; a unit object without an "ok" or "ng" number makes get throw.
Counts UnitCounts(const json& units) {
  Counts c;
  for (const json& u : units) c.emplace_back(u["ok"].get<int64_t>(), u["ng"].get<int64_t>());
  return c;
}

void ExpectUtcTimes(const json& j) {
  // regex_match must match the whole string, so a time with an offset instead of Z, or without
  // exactly three fraction digits, fails; static so the pattern is compiled once.
  static const std::regex kUtc(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z)");
  // Objects without a top-level "time" pass unchecked; nested times are not looked at.
  if (j.contains("time")) {
    EXPECT_TRUE(std::regex_match(j["time"].get<std::string>(), kUtc)) << j;
  }
}

// A program directory with the job as a project, and two simulated units, the second of which
// programs one byte wrong.
struct Line {
  TempDir dir;
  std::unique_ptr<testing::UnitSimProcess> sim;
  Line() {
    testing::WriteBytes(dir / "fw.bin", testing::PatternBytes(16384, 5));
    // A single tarvelctl run chains select, load and project-save, so the saved project holds both
    // the chip and the 16384-byte image written just above.
    const testing::CliRun made =
        ctl({"select", "SC92F848x", "load", (dir / "fw.bin").string(), "project-save", (dir / "line.pmw").string()});
    EXPECT_EQ(made.status, 0) << made.err;
    // The simulator starts only after the project exists; the corrupt-verify option names unit 2,
    // which is what gives kExpected its NG.
    sim = std::make_unique<testing::UnitSimProcess>(dir.path(), 2, std::vector<std::string>{"--verify-corrupt", "2:0x10"});
  }
  testing::CliRun ctl(std::vector<std::string> args) const {
    // Prepends --dir so every command works on this line's own directory; each run may take up to
    // 120 s.
    args.insert(args.begin(), {"--dir", dir.path().string()});
    return testing::RunTarvelctl(TARVELCTL_PATH, args, seconds(120));
  }
  // What the production records say: the per-unit report, and every record.
  Counts reported() const {
    const testing::CliRun report = ctl({"report", "--json", "--by", "unit"});
    EXPECT_EQ(report.status, 0) << report.err;
    // Groups are read in the order the report lists them, with "good" taken as OK and "failed" as
    // NG to match Counts.
    const json groups = json::parse(report.out)["groups"];
    Counts c;
    for (const json& g : groups) c.emplace_back(g["good"].get<int64_t>(), g["failed"].get<int64_t>());
    return c;
  }
  std::vector<json> records() const {
    const testing::CliRun listed = ctl({"records"});
    EXPECT_EQ(listed.status, 0) << listed.err;
    // `records` prints one JSON object per line.
    return testing::JsonLinesOf(listed.out);
  }
};

// Every record has one message, the result's own, and a UTC time; the stored ones were announced.
void ExpectRecords(const Line& line, const std::vector<json>& recordEvents, const std::string& failureMessage) {
  const std::vector<json> records = line.records();
  // Exactly one record per unit; a failed ASSERT here returns only from this helper, not from the
  // test.
  ASSERT_EQ(records.size(), 2u);
  ASSERT_EQ(recordEvents.size(), 2u);
  for (const json& r : records) {
    ExpectUtcTimes(r);
    // A record counts as announced only when some record event matches it on id, unit and result
    // all at once.
    const bool announced = std::any_of(recordEvents.begin(), recordEvents.end(), [&](const json& e) {
      return e["id"] == r["id"] && e["unit"] == r["unit"] && e["result"] == r["result"];
    });
    EXPECT_TRUE(announced) << r;
    // Only unit 2's message is compared; unit 1's record is checked for time and announcement
    // alone.
    if (r["unit"] == 2) {
      EXPECT_EQ(r["result"], "failed");
      EXPECT_EQ(r["message"], failureMessage) << "the record and the events tell one text";
    }
  }
}

std::vector<json> OfType(const std::vector<json>& events, const std::string& type) {
  std::vector<json> found;
  for (const json& e : events)
    if (e["type"] == type) found.push_back(e);
  return found;
}

// The message of unit 2's failed result, as the events tell it.
std::string FailureMessage(const std::vector<json>& events) {
  // The first finished event of unit 2 wins, and its "message" is converted to std::string on
  // return.
  for (const json& e : OfType(events, "finished"))
    if (e["unit"] == 2) return e["message"];
  // A fallback text rather than an exception, so the later message comparison fails with a
  // readable value.
  return "(no finished event of unit 2)";
}

// A serving program: started, its port read from what it writes, and its client.
struct Served {
  // pid -1 means no child to stop; port 0 means the port has not been found yet.
  pid_t pid = -1;
  int port = 0;
  std::string token;
  TempDir io;

  Served(const Line& line, const std::string& program, const std::vector<std::string>& args,
         const std::function<int(const Served&)>& portOf, bool offscreen) {
    // The child sets its environment, sends stdout and stderr to files under io, then execs; the
    // parent only polls.
    pid = ::fork();
    if (pid == 0) {
      if (offscreen) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
      testing::RedirectOutput((io / "out").string(), (io / "err").string());
      testing::ExecProgram(program, args);
    }
    int status = 0;
    // Up to 1200 tries at 50 ms, about 60 s; the loop stops early once a port is read or waitpid
    // reports that the child has exited.
    for (int i = 0; i < 1200 && port == 0 && ::waitpid(pid, &status, WNOHANG) == 0; ++i) {
      port = portOf(*this);
      if (port == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The token file is read only once a port is known; only its first 64 characters are used as
    // the bearer token.
    if (port != 0) token = testing::ReadText(line.dir / "station.token").substr(0, 64);
  }
  ~Served() { stop(); }
  std::string out() const { return testing::ReadText(io / "out"); }
  std::string err() const { return testing::ReadText(io / "err"); }
  // A fresh client per call, with a 30 s read timeout and the bearer token set.
  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(30, 0);
    c.set_bearer_token_auth(token.c_str());
    return c;
  }
  json state() const {
    const auto r = client().Get("/api/state");
    // A failed request or a non-200 answer gives a null json, so callers test is_object before
    // trusting fields.
    return r && r->status == 200 ? json::parse(r->body) : json();
  }
  // Waits until both units are connected and idle, asking for a search once more if they are not.
  bool unitsReady() const {
    auto ready = [&] {
      const json s = state();
      return s.is_object() && s["busy"] == false && s["units"].size() == 2 && s["units"][0]["connected"] == true &&
             s["units"][1]["connected"] == true;
    };
    // Two rounds of up to 300 × 100 ms (30 s each); after a round without ready units a find
    // command is posted, so the second round waits on a fresh search.
    for (int round = 0; round < 2; ++round) {
      for (int i = 0; i < 300 && !ready(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (ready()) return true;
      client().Post("/api/command", R"({"command":"find"})", "application/json");
    }
    return false;
  }
  // Calling stop again is harmless: pid is reset to -1, status stays 0, and 0 is returned.
  int stop() {
    int status = 0;
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, &status, 0);
      pid = -1;
    }
    // A program that catches SIGTERM and exits with 128 + 15 and one killed outright by SIGTERM
    // both give 143 here.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
};

// Over HTTP: the job starts, both records are announced on the stream, and the state counts them.
json RunOverHttp(const Served& served, testing::EventStreamClient& stream) {
  // The job is accepted asynchronously, answered with 202.
  const auto started = served.client().Post("/api/command", R"({"command":"auto"})", "application/json");
  EXPECT_TRUE(started && started->status == 202) << (started ? started->body : "no answer");
  // Waits up to 120 s for both record events on the stream before polling the state.
  EXPECT_TRUE(stream.waitFor([](const std::vector<json>& e) { return OfType(e, "record").size() == 2; }, seconds(120)));
  json s;
  // Polls up to 30 s for an idle state with two stored records; the last state is returned even if
  // it never got there, so the caller's checks show it.
  for (int i = 0; i < 300; ++i, std::this_thread::sleep_for(std::chrono::milliseconds(100)))
    if (s = served.state(); s.is_object() && s["busy"] == false && s["records"]["stored"] == 2) break;
  return s;
}

TEST(OneStation, EveryFrontEndTellsTheSameCountsRecordsAndTimes) {
  {
    SCOPED_TRACE("tarvelctl");
    Line line;
    const testing::CliRun run = line.ctl({"--json", "project-load", (line.dir / "line.pmw").string(), "find", "auto"});
    // Status 1 is the outcome because unit 2 failed.
    EXPECT_EQ(run.status, 1) << "a unit failed: " << run.err;
    const std::vector<json> events = testing::JsonLinesOf(run.out);
    ASSERT_FALSE(events.empty());
    for (const json& e : events) ExpectUtcTimes(e);
    // The last event is the closing summary, carrying the per-unit counts.
    EXPECT_EQ(UnitCounts(events.back()["units"]), kExpected) << events.back();
    EXPECT_EQ(line.reported(), kExpected);
    EXPECT_EQ(events.back()["units"][1]["message"], FailureMessage(events));
    ExpectRecords(line, OfType(events, "record"), FailureMessage(events));
  }
  {
    SCOPED_TRACE("tarvelctl serve");
    Line line;
    Served served(line, TARVELCTL_PATH,
                  {"--json", "--dir", line.dir.path().string(), "project-load", (line.dir / "line.pmw").string(), "find",
                   "serve", "--listen", "127.0.0.1:0"},
                  [](const Served& s) {
                    for (const json& j : testing::JsonLinesOf(s.out()))
                      if (j.value("type", "") == "serving") {
                        const std::string url = j["url"];
                        return std::stoi(url.substr(url.rfind(':') + 1));
                      }
                    return 0;
                  },
                  false);
    ASSERT_NE(served.port, 0) << served.err();
    ASSERT_TRUE(served.unitsReady()) << served.state();
    testing::EventStreamClient stream("127.0.0.1", served.port, served.token);
    const json state = RunOverHttp(served, stream);
    EXPECT_EQ(UnitCounts(state["units"]), kExpected) << state;
    EXPECT_EQ(state["totals"]["ok"], 1);
    EXPECT_EQ(state["totals"]["ng"], 1);
    // Stopped before reading stdout so the closing summary has been written.
    served.stop();
    const std::vector<json> out = testing::JsonLinesOf(served.out());
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back()["type"], "summary");
    EXPECT_EQ(UnitCounts(out.back()["units"]), kExpected) << "the closing summary counts what the state did";
    EXPECT_EQ(line.reported(), kExpected);
    for (const json& e : stream.events()) ExpectUtcTimes(e);
    for (const json& e : out) ExpectUtcTimes(e);
    ExpectRecords(line, OfType(stream.events(), "record"), FailureMessage(stream.events()));
  }
  {
    SCOPED_TRACE("tarvel200 --listen");
    Line line;
    Served served(line, TARVEL200_PATH, {"--dir", line.dir.path().string(), "--listen", "127.0.0.1:0"},
                  [](const Served& s) {
                    const std::string err = s.err();
                    const size_t at = err.find("serving on http://127.0.0.1:");
                    return at == std::string::npos ? 0 : std::atoi(err.c_str() + at + 28);
                  },
                  true);
    ASSERT_NE(served.port, 0) << served.err();
    ASSERT_TRUE(served.unitsReady()) << served.state();
    // Unlike tarvelctl serve, this program gets no project on its command line, so it is loaded
    // over HTTP once the units are ready.
    const auto loaded = served.client().Post("/api/project", R"({"path":"line.pmw"})", "application/json");
    ASSERT_TRUE(loaded && loaded->status == 200) << (loaded ? loaded->body : "no answer");
    testing::EventStreamClient stream("127.0.0.1", served.port, served.token);
    const json state = RunOverHttp(served, stream);
    EXPECT_EQ(UnitCounts(state["units"]), kExpected) << state;
    EXPECT_EQ(state["records"]["stored"], 2) << state;
    // The desktop program is expected to end with 128 + SIGTERM as its exit status.
    EXPECT_EQ(served.stop(), 128 + SIGTERM);
    EXPECT_EQ(line.reported(), kExpected);
    for (const json& e : stream.events()) ExpectUtcTimes(e);
    ExpectRecords(line, OfType(stream.events(), "record"), FailureMessage(stream.events()));
  }
}

// tarvel200 serving over TLS: a client that verifies gets the state; SIGHUP reads a new certificate, and
// the window, its units and their counts stay.
TEST(OneStation, Tarvel200ServesTlsAndTakesANewCertificateOnSighup) {
  Line line;
  TempDir certs;
  const testing::ServedCertificate tls(certs.path());
  const std::filesystem::path& cert = tls.cert;
  const std::filesystem::path& key = tls.key;
  Served served(line, TARVEL200_PATH,
                {"--dir", line.dir.path().string(), "--listen", "127.0.0.1:0", "--tls-cert", cert.string(), "--tls-key",
                 key.string()},
                [](const Served& s) {
                  const std::string err = s.err();
                  const size_t at = err.find("serving on https://127.0.0.1:");
                  return at == std::string::npos ? 0 : std::atoi(err.c_str() + at + 29);
                },
                true);
  ASSERT_NE(served.port, 0) << served.err();
  const std::string url = "https://127.0.0.1:" + std::to_string(served.port) + "/api/state";
  // curl verifies the server against the given CA file under certs; a failed transfer gives null,
  // and a body that will not parse gives a non-object value.
  auto state = [&](const std::string& trusted) {
    const testing::CurlRun r =
        testing::Curl("--cacert " + (certs / trusted).string() + " -H 'Authorization: Bearer " + served.token + "' " + url);
    return r.status == 0 ? json::parse(r.out, nullptr, false) : json();
  };
  auto connected = [](const json& s) {
    return s.is_object() && s["units"].size() == 2 && s["units"][0]["connected"] == true &&
           s["units"][1]["connected"] == true;
  };
  // The window searches for its units when asked.
  json before;
  // Up to 300 tries at 100 ms, posting find at tries 0, 100 and 200.
  for (int i = 0; i < 300 && !connected(before); ++i) {
    if (i % 100 == 0)
      testing::Curl("--cacert " + (certs / "first.pem").string() + " -H 'Authorization: Bearer " + served.token +
                    "' -d '{\"command\":\"find\"}' https://127.0.0.1:" + std::to_string(served.port) + "/api/command");
    before = state("first.pem");
    if (!connected(before)) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(connected(before)) << before << served.err();
  // The new certificate is written before SIGHUP so the program can read it when the signal
  // arrives.
  tls.renew("second");
  ::kill(served.pid, SIGHUP);
  json after;
  // Polls up to 10 s until a client trusting only second.pem gets an answer.
  for (int i = 0; i < 200 && after.is_null(); ++i) {
    after = state("second.pem");
    if (after.is_null()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(connected(after)) << after << served.err();
  EXPECT_TRUE(state("first.pem").is_null()) << "the old certificate is no longer served";
  EXPECT_NE(served.err().find("read again"), std::string::npos) << served.err();
  // A second program on the same port is refused, and this one goes on.
  TempDir other;
  // A second instance on the same port, in its own directory and offscreen, must fail to listen
  // and exit with 2.
  const testing::CliRun second = testing::RunTarvelctl(
      TARVEL200_PATH, {"--dir", other.path().string(), "--listen", "127.0.0.1:" + std::to_string(served.port)},
      seconds(60), [] { ::setenv("QT_QPA_PLATFORM", "offscreen", 1); });
  EXPECT_EQ(second.status, 2) << second.err;
  EXPECT_NE(second.err.find("cannot listen on 127.0.0.1:" + std::to_string(served.port)), std::string::npos) << second.err;
  // The first program still answers with both units connected after the refused start.
  EXPECT_TRUE(connected(state("second.pem")));
  EXPECT_EQ(served.stop(), 128 + SIGTERM);
}

}  // namespace
}  // namespace tarvel
