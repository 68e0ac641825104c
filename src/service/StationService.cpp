/*
 * Serves the station over HTTP and keeps the listen-address and project-path checks the service
 * uses. Impl keeps a route table that is read twice. The server's gate checks the path, the method
 * and the caller's token on the I/O thread. handle then runs the route on a worker thread. Routes
 * that read or change the station post their work to the station's logic thread through onLoop and
 * wait up to ten seconds for an answer. The unit and station events that the logic thread delivers
 * are turned into JSON and published on the feed, which the event streams read. stop refuses
 * further loop calls, stops the feed and the server, and unsubscribes; it runs at most once.
 */
#include "service/StationService.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <cstring>
#include <thread>
#include <variant>

#include "base/Format.h"
#include "base/Version.h"
#include "records/ProductionRecord.h"
#include "records/RecordKeeper.h"
#include "records/RecordQuery.h"
#include "records/RecordStore.h"
#include "service/EventFeed.h"
#include "service/HttpServer.h"
#include "service/StationMetrics.h"
#include "station/EventJson.h"
#include "station/Station.h"
#include "station/UnitView.h"

namespace tarvel {

using nlohmann::ordered_json;

// ---- addresses and paths -------------------------------------------------------------------------------

ListenAddress ParseListenAddress(const std::string& text) {
  // The last colon splits host from port, so "[::1]:8420" gives host "[::1]" and port 8420; a
  // missing colon or an empty host is refused.
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0)
    throw ServiceError("--listen takes ADDRESS:PORT (for example 127.0.0.1:8420), not \"" + text + "\"");
  std::string host = text.substr(0, colon);
  const std::string portText = text.substr(colon + 1);
  int port = -1;
  const auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  // The whole text must be a number: "84a" and "" are refused. Port 0 is accepted and means any
  // free port.
  if (ec != std::errc() || end != portText.data() + portText.size() || port < 0 || port > 65535)
    throw ServiceError("--listen: \"" + portText + "\" is not a port number 0..65535");
  // "[::1]" becomes "::1" for inet_pton; a bare "[]" has a size of 2 and is kept as it is, so the
  // check below refuses it.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // inet_pton reads numerals only, so this name is turned into its address before the check.
  if (host == "localhost") host = "127.0.0.1";
  ListenAddress a;
  a.host = host;
  a.port = port;
  in_addr v4{};
  in6_addr v6{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    a.loopback = (ntohl(v4.s_addr) >> 24) == 127;
  } else if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    // For IPv6, only ::1 counts as loopback.
    a.loopback = IN6_IS_ADDR_LOOPBACK(&v6);
  } else {
    throw ServiceError("--listen: \"" + host + "\" is not an IP address (give one, such as 127.0.0.1 or 0.0.0.0)");
  }
  return a;
}

// Gives the real path of an existing file inside `allowed`. The text is first checked without
// touching the file system. canonical then resolves every symbolic link, and it fails when the
// file does not exist, so a missing file gives PathNotFound and other failures give ServiceError.
std::filesystem::path ConfinedPath(const std::filesystem::path& allowed, const std::string& path) {
  namespace fs = std::filesystem;
  if (path.empty()) throw ServiceError("no path given");
  if (path.size() > 1024) throw ServiceError("the path is longer than 1024 characters");
  if (path.find('\0') != std::string::npos) throw ServiceError("the path holds a NUL character");
  const fs::path p(path);
  if (p.is_absolute()) throw ServiceError("\"" + path + "\" is not relative to the station's project directory");
  // Any ".." component is refused, even one that would come back inside, such as "a/../b".
  for (const fs::path& part : p)
    if (part == "..") throw ServiceError("\"" + path + "\" leaves the station's project directory");
  std::error_code ec;
  const fs::path base = fs::canonical(allowed, ec);
  if (ec) throw ServiceError("the project directory " + allowed.string() + " cannot be used: " + ec.message());
  const fs::path real = fs::canonical(base / p, ec);
  if (ec == std::errc::no_such_file_or_directory) throw PathNotFound("no project file \"" + path + "\" in the station's project directory");
  if (ec) throw ServiceError("\"" + path + "\": " + ec.message());
  // Symbolic links inside the directory may not lead out of it.
  const auto [b, r] = std::mismatch(base.begin(), base.end(), real.begin(), real.end());
  if (b != base.end()) throw ServiceError("\"" + path + "\" leads out of the station's project directory");
  return real;
}

// ---- the service -----------------------------------------------------------------------------------------

namespace {

// One recent failure as /api/state lists it; unit is counted from 1, and status holds the
// operation's status or the part's code.
struct FailureEntry {
  EventClock::time_point time;
  int unit = 0;
  std::string operation;
  int status = 0;
  std::string message, detail;
};

// The failures list keeps at most this many, the newest first.
constexpr size_t kFailuresKept = 20;
// How long a server thread waits in onLoop for the logic thread before answering 503.
constexpr std::chrono::seconds kLoopAnswerLimit{10};
constexpr int kRecordReadersAtOnce = 2;
// How long the event streams get at the end to take the last events (the results of operations a signal
// cut short), before every connection is cut.
constexpr std::chrono::milliseconds kStopGrace{700};

// Stored as an int in HttpRequest::grant by the gate and cast back by the routes, so these values
// must stay in this order.
enum class Access { None, Read, Control };

// While a client's request runs on the logic thread, the window's boxes with nothing to decide do not
// hold it up.
class NoticesAnsweredAtOnce {
 public:
  // Saves the flag and restores it on destruction, so a use inside another use leaves it as the
  // outer one set it.
  explicit NoticesAnsweredAtOnce(DialogService& d) : dialogs_(d), before_(d.noticesAnsweredAtOnce) {
    d.noticesAnsweredAtOnce = true;
  }
  ~NoticesAnsweredAtOnce() { dialogs_.noticesAnsweredAtOnce = before_; }
  NoticesAnsweredAtOnce(const NoticesAnsweredAtOnce&) = delete;
  NoticesAnsweredAtOnce& operator=(const NoticesAnsweredAtOnce&) = delete;

 private:
  DialogService& dialogs_;
  bool before_;
};

struct HttpRefusal {
  int status;
  std::string text;
};

void SetContent(HttpResponse& res, std::string body, std::string type) {
  res.body = std::move(body);
  res.contentType = std::move(type);
}

void SendJson(HttpResponse& res, int status, const ordered_json& j) {
  res.status = status;
  SetContent(res, JsonText(j), "application/json");
}

void SendError(HttpResponse& res, int status, const std::string& text) { SendJson(res, status, {{"error", text}}); }

// No parts gives no yield, which becomes JSON null; ok 3 and ng 1 give 0.75.
std::optional<double> Yield(int64_t ok, int64_t ng) {
  if (ok + ng <= 0) return std::nullopt;
  return static_cast<double>(ok) / static_cast<double>(ok + ng);
}

// Writes a missing value as JSON null.
ordered_json Number(std::optional<double> v) { return v ? ordered_json(*v) : ordered_json(nullptr); }

}  // namespace

// The page, built into the program (StationPage.cpp, made from page/index.html).
extern const char* const kStationPageHtml;

// Shared by the logic thread, the server's I/O thread and its workers. The settings, tokens, port
// and routeTable are set before or during start and only read after that. recordReaders is touched
// by the workers, so it is atomic. The members marked "Logic thread only" are read and written on
// the station's loop alone.
struct StationService::Impl {
  Station& station;
  ServiceSettings settings;
  StationTokens tokens;
  EventFeed feed;
  std::unique_ptr<HttpServer> server;
  std::atomic<int> recordReaders{0};
  int port = 0;
  int subscription = 0, stationSubscription = 0;
  bool stopped = false;

  // What a path answers, and who may ask it.
  struct Route {
    std::string method, path;
    Access needed;
    std::function<void(const HttpRequest&, HttpResponse&)> run;
  };
  std::vector<Route> routeTable;

  // Answers of the logic thread to the server's threads.
  struct Calls {
    std::mutex mutex;
    std::condition_variable done;
    bool stopping = false;
  };
  // Held through a shared_ptr because the tasks posted to the loop keep their own copy: a task
  // that runs after the service is gone can still read `stopping` and return.
  std::shared_ptr<Calls> calls = std::make_shared<Calls>();

  // Logic thread only.
  std::deque<FailureEntry> failures;
  OperationDurations durations;
  // Wall-clock time for the start time that is shown; the steady clock below measures uptime, so a
  // change of the system clock does not alter it.
  const std::chrono::system_clock::time_point startedAt = std::chrono::system_clock::now();
  const std::chrono::steady_clock::time_point startedSteady = std::chrono::steady_clock::now();

  Impl(Station& st, ServiceSettings s) : station(st), settings(std::move(s)) {}

  // ---- the logic thread's side ----

  void publish(std::string_view type, ordered_json fields, EventClock::time_point time = EventClock::now()) {
    feed.publish(JsonText(EventObject(type, time, std::move(fields))));
  }

  void addFailure(FailureEntry f) {
    // Newest first; the oldest entry goes once there are more than kFailuresKept.
    failures.push_front(std::move(f));
    if (failures.size() > kFailuresKept) failures.pop_back();
  }

  void onUnitEvent(const UnitEvent& e) {
    // Events of a unit outside 0..kMaxUnits-1 are dropped entirely, without being published.
    if (e.unit < 0 || e.unit >= kMaxUnits) return;
    // A duration is recorded only when the start is set and the end is not before it, in seconds;
    // a 2.5 s download lands in the "download" histogram.
    if (const auto* f = e.get<UnitEvent::Finished>(); f && f->result.ended >= f->result.started &&
                                                       f->result.started != EventClock::time_point{})
      durations.add(OperationName(f->result.operation),
                    std::chrono::duration<double>(f->result.ended - f->result.started).count());
    if (const auto* f = e.get<UnitEvent::Finished>(); f && !f->result.ok) {
      const UnitResult& r = f->result;
      addFailure({e.time, e.unit + 1, std::string(OperationName(r.operation)), r.status, r.message, r.detail});
    }
    // A part that a unit programmed on its own and that failed is listed as operation
    // "standalone", with the part's code as its status.
    if (const auto* p = e.get<UnitEvent::Part>(); p && !p->part.ok)
      addFailure({e.time, e.unit + 1, "standalone", p->part.code, p->part.message, ""});
    publish(EventTypeName(e), UnitEventFields(e), e.time);
  }

  void onStationEvent(const StationEvent& e) {
    // A change of counts also publishes the new totals, so that stream clients get the station's
    // yield without asking.
    if (const auto* c = e.get<StationEvent::Counts>()) {
      publish("counts", CountsFields(c->unit, c->count), e.time);
      publish("totals", totals(), e.time);
    } else if (const auto* r = e.get<StationEvent::RecordStored>()) {
      publish("record", RecordEventFields(*r), e.time);
    } else if (const auto* reach = e.get<StationEvent::RecordsReach>()) {
      publish("records", RecordsReachFields(*reach), e.time);
    }
  }

  ordered_json totals() const {
    const PartCount t = station.counts().totals();
    return {{"ok", t.ok}, {"ng", t.ng}, {"yield", Number(Yield(t.ok, t.ng))}};
  }

  // Runs on the logic thread and reads the station directly. `control` only tells the page whether
  // the caller may send commands.
  ordered_json state(bool control) const {
    ordered_json j;
    j["station"] = settings.station;
    j["version"] = kVersionText;
    j["control"] = control;
    j["chip"] = station.Chip.ChipSelected ? ordered_json(station.Chip.ChipName) : ordered_json(nullptr);
    j["file"] = station.ObjectFileLoaded ? ordered_json(station.ObjectFileName) : ordered_json(nullptr);
    j["project"] = station.LoadedProject.empty()
                       ? ordered_json(nullptr)
                       : ordered_json{{"name", station.LoadedProject}, {"sha256", station.LoadedProjectSha256}};
    j["checksums"] = station.ObjectFileLoaded ? station.imageChecksumsText() : std::string();
    j["busy"] = station.busy();
    j["records_failure"] = station.recordsFailure();
    j["event_id"] = feed.lastId();
    ordered_json list = ordered_json::array();
    // At most kMaxUnits units, whatever unitCount says.
    for (int i = 0; i < std::min(station.Ops.unitCount, kMaxUnits); ++i) {
      const UnitView& u = station.unit(i);
      // The last result: of a command, or of a part the unit programmed on its own.
      const bool fromPart = u.partIsNewer && u.lastPart;
      const bool hasResult = fromPart || u.last.has_value();
      const bool ok = fromPart ? u.lastPart->ok : u.last && u.last->ok;
      const ProgrammerChannel& c = station.Ops.channel(i);
      ordered_json unit;
      unit["unit"] = i + 1;
      // The channel's own port name, when it has a port, is preferred to the name held in the
      // view.
      unit["port"] = c.port ? c.port->CommName() : u.port;
      unit["connected"] = c.connected;
      unit["model"] = u.model;
      unit["version"] = u.version;
      unit["busy"] = u.running;
      std::string operation;
      if (u.running)
        operation = OperationName(u.operation);
      else if (fromPart)
        operation = "standalone";
      else if (u.last)
        operation = OperationName(u.last->operation);
      unit["operation"] = operation;
      unit["phase"] = std::string(PhaseName(u.phase));
      unit["done"] = u.done;
      unit["total"] = u.total;
      // Integer percent: 3 of 8 gives 37. With no total known, a running unit or one with no
      // result shows 0, and a finished one shows 100.
      unit["percent"] = u.total > 0 ? static_cast<int>(u.done * 100 / u.total) : (u.running || !hasResult ? 0 : 100);
      unit["result"] = hasResult ? ordered_json(ok ? "ok" : "failed") : ordered_json(nullptr);
      unit["status"] = fromPart ? int{u.lastPart->code} : u.last ? u.last->status : 0;
      unit["message"] = fromPart ? u.lastPart->message : u.last ? u.last->message : std::string();
      unit["detail"] = !fromPart && u.last ? u.last->detail : std::string();
      const PartCount& counts = station.counts().unit(i);
      unit["ok"] = counts.ok;
      unit["ng"] = counts.ng;
      unit["marked"] = counts.marked;
      list.push_back(std::move(unit));
    }
    j["units"] = std::move(list);
    j["totals"] = totals();
    ordered_json failed = ordered_json::array();
    for (const FailureEntry& f : failures)
      failed.push_back({{"time", UtcIsoTime(f.time)}, {"unit", f.unit}, {"operation", f.operation}, {"status", f.status},
                        {"message", f.message}, {"detail", f.detail}});
    j["failures"] = std::move(failed);
    j["records"] = station.keepsRecords() ? RecordsStateJson(station.records()) : ordered_json(nullptr);
    return j;
  }

  // The metrics' figures, as /api/state has them.
  std::string metrics() const {
    MetricsSnapshot m;
    m.station = settings.station;
    m.version = kVersionText;
    m.startTime = std::chrono::duration<double>(startedAt.time_since_epoch()).count();
    m.uptime = std::chrono::duration<double>(std::chrono::steady_clock::now() - startedSteady).count();
    for (int i = 0; i < std::min(station.Ops.unitCount, kMaxUnits); ++i) {
      const PartCount& counts = station.counts().unit(i);
      // The fields go in Unit's order: number from 1, connected, busy, ok, ng.
      m.units.push_back({i + 1, station.Ops.channel(i).connected, station.unit(i).running, counts.ok, counts.ng});
    }
    m.keepsRecords = station.keepsRecords();
    if (m.keepsRecords) {
      const RecordsState r = station.records();
      m.recordsStored = r.stored;
      m.recordsLost = r.lost;
      m.recordsWaiting = static_cast<int64_t>(r.waiting);
    }
    // Before start there is no server, and the stream and connection gauges stay 0.
    if (server) {
      const HttpServer::Counts c = server->counts();
      m.streamClients = c.streams;
      m.connections = c.connections;
    }
    // A pointer only: MetricsText reads the histograms within this call.
    m.durations = &durations;
    return MetricsText(m);
  }

  // The station acts for a caller of the service while one of its commands starts, so that the jobs it
  // starts are that caller's.
  class ActingFor {
   public:
    // Saves the station's caller and puts it back when the command has started, so commands that
    // come later are not charged to this caller.
    ActingFor(Station& s, const std::string& caller) : station_(s), before_(s.Caller) { s.Caller = caller; }
    ~ActingFor() { station_.Caller = before_; }
    ActingFor(const ActingFor&) = delete;
    ActingFor& operator=(const ActingFor&) = delete;

   private:
    Station& station_;
    std::string before_;
  };

  // A command as its button starts it: refused whole, or started on every unit it concerns. `who` is the
  // caller as the panel names it, `by` its token's name.
  std::variant<ordered_json, HttpRefusal> command(const std::string& name, const std::string& who,
                                                  const std::string& by) {
    // "find" and "offline" are not in this table and have station calls of their own; the route
    // has already checked that the name is one of the eight it accepts.
    static const std::pair<std::string_view, UnitCommand> kUnitCommands[] = {
        {"download", UnitCommand::Download}, {"auto", UnitCommand::AutoProgram}, {"blank-check", UnitCommand::BlankCheck},
        {"erase", UnitCommand::Erase},       {"program", UnitCommand::Program},  {"verify", UnitCommand::Verify},
    };
    std::optional<UnitCommand> unitCommand;
    for (const auto& [text, c] : kUnitCommands)
      if (name == text) unitCommand = c;
    // Both guards live until the function returns, so they cover the start call and its refusal.
    const NoticesAnsweredAtOnce notices(station.Dialogs);
    const ActingFor acting(station, by);
    const Outcome outcome = name == "find"      ? station.search(StartOn::WholeStation)
                            : name == "offline" ? station.offline(StartOn::WholeStation)
                                                : station.run(*unitCommand, StartOn::WholeStation);
    if (outcome.refused()) {
      const Refusal& r = outcome.refusal();
      // Every refusal is a 409; only the reason decides the text. A records failure names the
      // store's failure text.
      switch (r.reason) {
        case RefusalReason::Busy:
        case RefusalReason::NoUnit: return HttpRefusal{409, r.text};
        case RefusalReason::RecordsFailing:
          return HttpRefusal{409, "a production record could not be stored (" + station.recordsFailure() +
                                      "); no unit is started until records can be stored"};
        default: return HttpRefusal{409, name + " did not start: " + r.text};
      }
    }
    std::vector<int> unitsConcerned;
    for (int u : outcome.units()) unitsConcerned.push_back(u + 1);
    // A unit command that started on no unit counts as refused; find and offline may report an
    // empty list.
    if (unitCommand && unitsConcerned.empty()) return HttpRefusal{409, name + " did not start"};
    std::string list;
    // Example: units 1 and 3 give "C1, C3" in the log line; no units gives "-".
    for (int u : unitsConcerned) list += (list.empty() ? "C" : ", C") + std::to_string(u);
    station.Log.MainMessage(Format("Station service (%s): %s started on %s.", who, name, list.empty() ? "-" : list));
    ordered_json j{{"command", name}, {"units", unitsConcerned}};
    // The event also names the token with "by"; the HTTP answer leaves it out.
    ordered_json event = j;
    event["by"] = by;
    publish("command", event);
    return j;
  }

  std::variant<ordered_json, HttpRefusal> loadProject(const std::filesystem::path& file, const std::string& shown,
                                                      const std::string& who, const std::string& by) {
    // Checked before anything is loaded, so a busy station keeps its project.
    if (station.busy()) return HttpRefusal{409, "the units are busy; the project was not loaded"};
    const NoticesAnsweredAtOnce notices(station.Dialogs);
    std::string why;
    // Both a refusal and an exception from loading become a 422 with the reason; an empty refusal
    // text is given as "not a valid project".
    try {
      const Outcome outcome = station.loadProject(file);
      if (outcome.refused()) why = outcome.refusal().text.empty() ? "not a valid project" : outcome.refusal().text;
    } catch (const std::exception& e) {
      why = e.what();
    }
    if (!why.empty()) return HttpRefusal{422, "the project " + shown + " was not loaded: " + why};
    station.Log.MainMessage(Format("Station service (%s): project %s loaded.", who, shown));
    ordered_json j{{"project", shown},
                   {"chip", station.Chip.ChipName},
                   {"checksums", station.ObjectFileLoaded ? station.imageChecksumsText() : std::string()}};
    // The event carries the path as the caller gave it, not the resolved file.
    publish("project", {{"name", shown}, {"chip", station.Chip.ChipName}, {"by", by}});
    return j;
  }

  // ---- the server's side ----

  // Runs `f` on the logic thread and waits for its answer; none when the logic thread does not answer in
  // time (a dialog of the desktop program may hold it) or the service stops.
  template <class F>
  auto onLoop(F f) -> std::optional<decltype(f())> {
    using Result = decltype(f());
    struct Slot {
      std::optional<Result> value;
      bool done = false;
    };
    auto slot = std::make_shared<Slot>();
    std::shared_ptr<Calls> c = calls;
    station.Loop.post([c, slot, f]() mutable {
      {
        const std::lock_guard lock(c->mutex);
        if (c->stopping) return;  // the service may be gone: nothing of it is touched
      }
      Result r = f();
      {
        const std::lock_guard lock(c->mutex);
        slot->value = std::move(r);
        slot->done = true;
      }
      c->done.notify_all();
    });
    std::unique_lock lock(c->mutex);
    // The predicate lets spurious wake-ups pass; the wait ends on an answer, on refuseCalls, or
    // after kLoopAnswerLimit.
    c->done.wait_for(lock, kLoopAnswerLimit, [&] { return slot->done || c->stopping; });
    // With no answer the caller gets nullopt, and each route turns that into noAnswer's 503.
    if (!slot->done) return std::nullopt;
    return std::move(slot->value);
  }

  // Who asked, as the panel line says it: the token's name and the address ("alice@127.0.0.1"), or the
  // address alone for a caller without a token.
  static std::string clientName(const HttpRequest& req) {
    return req.caller.empty() ? req.remote : req.caller + "@" + req.remote;
  }

  struct Grant {
    Access access;
    std::string name;  // the token's name; empty without a token
  };

  // Who may do what: a token the station gave (control or read-only), or none, which may read on a
  // station that listens on loopback only.
  std::variant<Grant, HttpRefusal> accessOf(const HttpRequest& req) const {
    if (settings.listen.loopback) {
      // A page of another site may reach 127.0.0.1 through a name of its own (DNS rebinding): only the
      // station's own names are answered.
      const std::string host = req.header("Host");
      const std::string p = ":" + std::to_string(port);
      if (host != "127.0.0.1" + p && host != "localhost" + p && host != "[::1]" + p && host != settings.listen.host + p)
        return HttpRefusal{403, "the Host header \"" + host + "\" does not name this station"};
    }
    const std::string auth = req.header("Authorization");
    if (auth.empty()) {
      // Without a token, a loopback station grants reading; any other station asks for a token.
      if (settings.listen.loopback) return Grant{Access::Read, {}};
      return HttpRefusal{401, "a token is needed: Authorization: Bearer TOKEN (see station.token)"};
    }
    if (!auth.starts_with("Bearer ")) return HttpRefusal{401, "the Authorization header must be \"Bearer TOKEN\""};
    // The token is what follows "Bearer " (seven characters); it is looked up in the station's
    // tokens.
    const std::string_view token = std::string_view(auth).substr(7);
    const std::optional<NamedToken> holder = tokens.holder(token);
    if (!holder) return HttpRefusal{401, "the token is not this station's"};
    // A control token gives Control; any other known role gives Read.
    return Grant{holder->role == TokenRole::Control ? Access::Control : Access::Read, holder->name};
  }

  // True when the request may go on; otherwise the refusal is sent.
  bool allowed(const HttpRequest& req, HttpResponse& res, Access needed, Grant* granted = nullptr) {
    const auto access = accessOf(req);
    if (const HttpRefusal* r = std::get_if<HttpRefusal>(&access)) {
      if (r->status == 401) res.headers.emplace_back("WWW-Authenticate", "Bearer realm=\"station\"");
      SendError(res, r->status, r->text);
      return false;
    }
    const Grant& g = std::get<Grant>(access);
    if (needed == Access::Control && g.access != Access::Control) {
      SendError(res, 403, req.hasHeader("Authorization")
                              ? "this needs the station's control token (station.token); the token given may only read"
                              : "this needs the station's control token: Authorization: Bearer TOKEN (see station.token)");
      return false;
    }
    if (granted) *granted = g;
    return true;
  }

  // The request's JSON object, which may hold the `fields` named and nothing else: a field the station
  // does not know is a mistake of the caller's, not something to pass over.
  static std::optional<ordered_json> JsonBody(const HttpRequest& req, HttpResponse& res,
                                              std::initializer_list<std::string_view> fields) {
    // Parsed without exceptions: text that is not JSON comes back as discarded and, like an array
    // or a number, is answered 400.
    ordered_json body = ordered_json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) {
      SendError(res, 400, "the body must be a JSON object");
      return std::nullopt;
    }
    // Every key must be one of `fields`; an empty object passes, and the route then reports the
    // field it needs.
    for (const auto& [key, value] : body.items())
      if (std::find(fields.begin(), fields.end(), key) == fields.end()) {
        SendError(res, 400, "unknown field \"" + key + "\"");
        return std::nullopt;
      }
    return body;
  }

  void noAnswer(HttpResponse& res) {
    SendError(res, 503, "the station did not answer in time (a dialog of its window may be open); try again");
  }

  // The records' readers: a store of their own for each request, read-only.
  // Two at a time: an answer may hold 100,000 records, and it is held until its client has taken it.
  std::shared_ptr<RecordStore> openRecords(HttpResponse& res) {
    if (settings.recordsUrl.empty()) {
      SendError(res, 404, "this station keeps no production records");
      return nullptr;
    }
    if (settings.recordsUrl.starts_with("sqlite:") && !std::filesystem::exists(settings.recordsUrl.substr(7))) {
      SendError(res, 404, "no production records yet");
      return nullptr;
    }
    if (recordReaders.fetch_add(1) >= kRecordReadersAtOnce) {
      --recordReaders;
      SendError(res, 503, Format("the station answers %d record queries at a time; try again in a moment",
                                 kRecordReadersAtOnce));
      return nullptr;
    }
    // The deleter runs when the last copy of `slot` goes, even though it holds no pointer; if the
    // store fails to open, the local copy is the only one, and the place is given back on return.
    auto slot = std::shared_ptr<void>(nullptr, [this](void*) { --recordReaders; });
    try {
      std::shared_ptr<RecordStore> store = OpenRecordStore(settings.recordsUrl, {});
      res.holds = slot;
      return store;
    } catch (const RecordError& e) {
      SendError(res, 503, std::string("the production records cannot be read: ") + e.what());
      return nullptr;
    }
  }

  // Each parameter must be among `names` and be accepted by SetRecordQueryParameter; a value it
  // rejects throws RecordQueryError, whose text becomes the 400. "limit" is passed over here on
  // every route.
  std::optional<RecordQuery> queryOf(const HttpRequest& req, HttpResponse& res,
                                     std::initializer_list<std::string_view> names) {
    RecordQuery q;
    for (const auto& [name, value] : req.params) {
      const bool known = std::find(names.begin(), names.end(), name) != names.end();
      try {
        if (!known || !SetRecordQueryParameter(q, name, value, name)) {
          if (name == "limit") continue;
          SendError(res, 400, "unknown parameter \"" + name + "\"");
          return std::nullopt;
        }
      } catch (const RecordQueryError& e) {
        SendError(res, 400, e.what());
        return std::nullopt;
      }
    }
    return q;
  }

  void add(std::string method, std::string path, Access needed, std::function<void(const HttpRequest&, HttpResponse&)> run) {
    routeTable.push_back({std::move(method), std::move(path), needed, std::move(run)});
  }

  // The first route in table order with the same path and method wins. pathKnown tells a path with
  // another method (405) from an unknown path (404).
  const Route* routeOf(const HttpRequest& req, bool& pathKnown) const {
    pathKnown = false;
    for (const Route& r : routeTable) {
      if (r.path != req.path) continue;
      pathKnown = true;
      if (r.method == req.method) return &r;
    }
    return nullptr;
  }

  // On the server's I/O thread, before a body is read: what the path is and whether the caller may ask it.
  std::optional<HttpResponse> gate(HttpRequest& req) const {
    HttpResponse res;
    bool pathKnown = false;
    const Route* route = routeOf(req, pathKnown);
    if (!pathKnown) {
      SendError(res, 404, "no such resource");
      return res;
    }
    if (!route) {
      SendError(res, 405, "method not allowed");
      return res;
    }
    if (route->needed == Access::None) {
      // A station on loopback answers its own names only, the page too.
      if (settings.listen.loopback) {
        const auto access = accessOf(req);
        if (const HttpRefusal* r = std::get_if<HttpRefusal>(&access); r && r->status == 403) {
          SendError(res, 403, r->text);
          return res;
        }
      }
      return std::nullopt;
    }
    Grant granted{Access::None, {}};
    // allowed writes only to `res` and `granted`, which is why the cast is made from this const
    // method.
    if (!const_cast<Impl*>(this)->allowed(req, res, route->needed, &granted)) return res;
    req.grant = static_cast<int>(granted.access);
    req.caller = granted.name;
    // Only a caller who sent an Authorization header that passed is marked known; on loopback, a
    // caller without a token is not.
    req.known = req.hasHeader("Authorization");
    return std::nullopt;
  }

  // On a worker thread.
  HttpResponse handle(const HttpRequest& req) const {
    HttpResponse res;
    bool pathKnown = false;
    if (const Route* route = routeOf(req, pathKnown))
      route->run(req, res);
    else
      SendError(res, 404, "no such resource");
    return res;
  }

  // Registered in start before the server begins, because the gate and handle read the table from
  // the server's threads.
  void routes() {
    // The page is the only route that needs no access.
    add("GET", "/", Access::None, [](const HttpRequest&, HttpResponse& res) {
      // The page holds no data: it asks the API, with the token the user gives it.
      res.headers.emplace_back("Content-Security-Policy", "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; connect-src 'self'; "
                     "img-src 'self' data:; frame-ancestors 'none'");
      res.headers.emplace_back("X-Frame-Options", "DENY");
      res.headers.emplace_back("Referrer-Policy", "no-referrer");
      res.headers.emplace_back("Cache-Control", "no-store");
      SetContent(res, kStationPageHtml, "text/html; charset=utf-8");
    });
    add("GET", "/api/state", Access::Read, [this](const HttpRequest& req, HttpResponse& res) {
      // The grant the gate stored, turned back into Access.
      const auto a = static_cast<Access>(req.grant);
      // The state is built and made into text on the logic thread; only the string comes back to
      // the worker.
      const auto j = onLoop([this, a] { return JsonText(state(a == Access::Control)); });
      if (!j) return noAnswer(res);
      SetContent(res, *j, "application/json");
    });
    add("GET", "/metrics", Access::Read, [this](const HttpRequest&, HttpResponse& res) {
      const auto text = onLoop([this] { return metrics(); });
      if (!text) return noAnswer(res);
      SetContent(res, *text, kMetricsContentType);
    });
    add("POST", "/api/command", Access::Control, [this](const HttpRequest& req, HttpResponse& res) {
      const auto body = JsonBody(req, res, {"command"});
      if (!body) return;
      const auto name = body->find("command");
      static const std::set<std::string> kCommands = {"find",  "download", "auto",   "blank-check",
                                                      "erase", "program",  "verify", "offline"};
      if (name == body->end() || !name->is_string() || !kCommands.contains(name->get<std::string>()))
        return SendError(res, 400,
                         "\"command\" must be one of find, download, auto, blank-check, erase, program, verify, offline");
      const std::string command = name->get<std::string>();
      const std::string who = clientName(req), by = req.caller;
      // The strings are copied into the task because it may run on the loop after this handler has
      // stopped waiting.
      const auto outcome = onLoop([this, command, who, by] { return this->command(command, who, by); });
      if (!outcome) return noAnswer(res);
      if (const HttpRefusal* r = std::get_if<HttpRefusal>(&*outcome)) return SendError(res, r->status, r->text);
      // 202: the command has started on the units, not finished.
      SendJson(res, 202, std::get<ordered_json>(*outcome));
    });
    add("POST", "/api/project", Access::Control, [this](const HttpRequest& req, HttpResponse& res) {
      const auto body = JsonBody(req, res, {"path"});
      if (!body) return;
      const auto path = body->find("path");
      if (path == body->end() || !path->is_string())
        return SendError(res, 400, "\"path\" must be the project file's path, relative to the station's project directory");
      const std::string shown = path->get<std::string>();
      std::filesystem::path file;
      try {
        // Resolved on the worker thread before the loop is asked. A missing file answers 404; any
        // other refusal of the path answers 403.
        file = ConfinedPath(settings.projectDir, shown);
      } catch (const PathNotFound& e) {
        return SendError(res, 404, e.what());
      } catch (const ServiceError& e) {
        return SendError(res, 403, e.what());
      }
      const std::string who = clientName(req), by = req.caller;
      const auto outcome = onLoop([this, file, shown, who, by] { return loadProject(file, shown, who, by); });
      if (!outcome) return noAnswer(res);
      if (const HttpRefusal* r = std::get_if<HttpRefusal>(&*outcome)) return SendError(res, r->status, r->text);
      SendJson(res, 200, std::get<ordered_json>(*outcome));
    });
    add("GET", "/api/events", Access::Read, [this](const HttpRequest& req, HttpResponse& res) {
      // A client coming back says where it was; a new one starts with what comes next.
      uint64_t after = feed.lastId();
      const std::string last = req.header("Last-Event-ID");
      if (!last.empty()) {
        uint64_t id = 0;
        const auto [end, ec] = std::from_chars(last.data(), last.data() + last.size(), id);
        if (ec == std::errc() && end == last.data() + last.size() && id <= after) after = id;
      }
      res.stream = true;
      res.streamAfter = after;
      // Without a token (on loopback): from the share of the slots that leaves the rest to token holders.
      res.streamAnonymous = !req.hasHeader("Authorization");
      res.headers.emplace_back("Cache-Control", "no-store");
      res.headers.emplace_back("X-Accel-Buffering", "no");
      // The first bytes of the stream: a reconnect delay of 1000 ms for the client, then a comment
      // line; the blank line ends that block.
      SetContent(res, "retry: 1000\n: events of station " + settings.station + "\n\n", "text/event-stream");
    });
    add("GET", "/api/records", Access::Read, [this](const HttpRequest& req, HttpResponse& res) {
      auto q = queryOf(req, res, {"since", "until", "unit", "serial", "result", "station", "started_by", "format"});
      if (!q) return;
      // Without a limit parameter, up to 1000 records; a given one must be a whole number from 1
      // to 100000.
      size_t limit = 1000;
      if (req.hasParam("limit")) {
        const std::string v = req.param("limit");
        const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), limit);
        if (ec != std::errc() || end != v.data() + v.size() || limit < 1 || limit > 100000)
          return SendError(res, 400, "limit takes 1..100000, not \"" + v + "\"");
      }
      auto store = openRecords(res);
      if (!store) return;
      // Thrown from the list callback to stop the store's listing once the limit is reached.
      struct Enough {};
      std::string out;
      size_t count = 0;
      bool more = false;
      if (q->format == "csv") out = RecordCsvHeader() + "\n";
      try {
        store->list(q->filter, [&](const ProductionRecord& r) {
          // The record after the last one allowed shows that there are more; with limit 2 and
          // three matching records, the third call sets `more` and stops.
          if (count == limit) {
            more = true;
            throw Enough{};
          }
          out += (q->format == "csv" ? RecordCsv(r) : RecordJson(r)) + "\n";
          ++count;
        });
      } catch (const Enough&) {
      } catch (const RecordError& e) {
        return SendError(res, 503, std::string("the production records cannot be read: ") + e.what());
      }
      // More than the limit: the next page starts at the last record's time.
      if (more) res.headers.emplace_back("X-Records-More", "1");
      SetContent(res, out, q->format == "csv" ? "text/csv; charset=utf-8" : "application/x-ndjson");
    });
    add("GET", "/api/report", Access::Read, [this](const HttpRequest& req, HttpResponse& res) {
      auto q = queryOf(req, res, {"since", "until", "unit", "station", "started_by", "by"});
      if (!q) return;
      auto store = openRecords(res);
      if (!store) return;
      try {
        // The grouping comes from the query's "by" parameter.
        SetContent(res, ReportJson(store->report(q->filter, q->by), q->by), "application/json");
      } catch (const RecordError& e) {
        SendError(res, 503, std::string("the production records cannot be read: ") + e.what());
      }
    });
    add("GET", "/api/line", Access::Read, [this](const HttpRequest& req, HttpResponse& res) {
      if (!settings.recordsUrl.starts_with("postgres"))
        return SendError(res, 404, "the line view needs the records of the line's stations in one PostgreSQL database");
      auto q = queryOf(req, res, {"since"});
      if (!q) return;
      // Without "since", the last 24 hours of the line.
      if (!q->filter.since) q->filter.since = UtcIsoTime(EventClock::now() - std::chrono::hours(24));
      auto store = openRecords(res);
      if (!store) return;
      try {
        ordered_json stations = ordered_json::array();
        // One report grouped by station, then for each station a unit report and a listing of its
        // failed records, with the filter narrowed to that station.
        for (const ReportGroup& s : store->report(q->filter, ReportGrouping::Station).groups) {
          RecordFilter f = q->filter;
          f.station = s.key;
          ordered_json line{{"station", s.key}, {"records", s.records}, {"parts", s.parts}, {"good", s.good},
                               {"failed", s.failed}, {"yield", Number(YieldOf(s.good, s.parts))}, {"last", s.last}};
          ordered_json unitRows = ordered_json::array();
          for (const ReportGroup& u : store->report(f, ReportGrouping::Unit).groups)
            unitRows.push_back({{"unit", std::stoi(u.key)}, {"parts", u.parts}, {"good", u.good}, {"failed", u.failed},
                             {"yield", Number(YieldOf(u.good, u.parts))}});
          line["units"] = std::move(unitRows);
          f.ok = false;
          std::deque<ordered_json> last;
          store->list(f, [&](const ProductionRecord& r) {
            last.push_front({{"time", r.time}, {"unit", r.unit}, {"operation", r.operation}, {"status", r.status},
                             {"message", r.message}});
            // Keeps the last ten records the store lists, the most recently listed first.
            if (last.size() > 10) last.pop_back();
          });
          line["failures"] = ordered_json(std::vector<ordered_json>(last.begin(), last.end()));
          stations.push_back(std::move(line));
        }
        // The answer repeats the "since" it used, the default one included.
        SendJson(res, 200, {{"since", *q->filter.since}, {"stations", std::move(stations)}});
      } catch (const RecordError& e) {
        SendError(res, 503, std::string("the production records cannot be read: ") + e.what());
      }
    });
  }
};

// The subscriptions hold a reference to Impl; stop removes them before Impl goes.
StationService::StationService(Station& station, ServiceSettings settings)
    : impl_(std::make_unique<Impl>(station, std::move(settings))) {
  Impl& i = *impl_;
  i.subscription = station.unitEvents().subscribe([&i](const UnitEvent& e) { i.onUnitEvent(e); });
  i.stationSubscription = station.events.subscribe([&i](const StationEvent& e) { i.onStationEvent(e); });
}

// stop returns at once when it has already run.
StationService::~StationService() { stop(); }

// The tokens are read and the routes registered before the server exists. The limits come from the
// settings, with the anonymous share and the probe thresholds scaled down to fit. For example, 40
// streams give 20 without a token, probing from 30 streams and from 15 without a token; max(1,
// ...) keeps each of them at least 1.
void StationService::start() {
  Impl& i = *impl_;
  i.tokens = LoadStationTokens(i.settings.programDir);
  i.routes();
  HttpLimits limits = i.settings.limits;
  limits.bodyBytes = i.settings.maxBody;
  limits.streams = i.settings.maxStreams;
  limits.anonymousStreams = std::min(limits.anonymousStreams, std::max(1, i.settings.maxStreams / 2));
  limits.streamProbeFrom = std::min(limits.streamProbeFrom, std::max(1, limits.streams * 3 / 4));
  limits.anonymousProbeFrom = std::min(limits.anonymousProbeFrom, std::max(1, limits.anonymousStreams * 3 / 4));
  i.server = std::make_unique<HttpServer>(
      limits, i.settings.tls, [&i](HttpRequest& req) { return i.gate(req); },
      [&i](const HttpRequest& req) { return i.handle(req); }, i.feed,
      [](uint64_t missed) { return JsonText(EventObject("missed", EventClock::now(), {{"count", missed}})); });
  // What the limits held off goes into the log, for whoever looks after the station.
  i.server->onLimitsHeld([&i, calls = i.calls](const std::string& what) {
    i.station.Loop.post([&i, calls, what] {
      {
        const std::lock_guard lock(calls->mutex);
        if (calls->stopping) return;
      }
      i.station.Log.MainMessage("Station service, limits held: " + what + ".");
    });
  });
  // Binding may throw ServiceError; the port is read back afterwards, so that port 0 gives the
  // real port for the Host check and the URL.
  i.server->start(i.settings.listen.host, i.settings.listen.port);
  i.port = i.server->port();
  i.station.Log.MainMessage(Format("Station service on %s", url()));
}

void StationService::reloadTls() {
  Impl& i = *impl_;
  // Nothing to do before start or without TLS; a failed reload throws, and the old certificate
  // stays.
  if (!i.server || !i.server->tls()) return;
  i.server->reloadTls();
  i.station.Log.MainMessage(Format("Station service: TLS certificate %s read again", i.settings.tls.certificate.string()));
}

bool StationService::servesTls() const { return impl_->settings.tls.enabled(); }

std::string StationService::url() const {
  const Impl& i = *impl_;
  // Listening on every address, the station is opened by its name: 0.0.0.0 is no address to go to.
  std::string host = i.settings.listen.host;
  if (host == "0.0.0.0" || host == "::") host = HostName();
  const bool v6 = host.find(':') != std::string::npos;
  return Format("%s://%s:%d/", i.settings.tls.enabled() ? "https" : "http", v6 ? "[" + host + "]" : host, i.port);
}

std::string StationService::cleartextWarning() const {
  const Impl& i = *impl_;
  // No warning on loopback or with TLS.
  if (i.settings.listen.loopback || i.settings.tls.enabled()) return {};
  return Format("%s is served without TLS: the tokens, the commands and the records cross the network in "
                "clear, for anyone on the way to read and to reuse; on a network others share, serve 127.0.0.1 "
                "and reach it through an SSH tunnel, or give a certificate (--tls-cert, --tls-key)",
                url());
}

void StationService::refuseCalls() {
  Impl& i = *impl_;
  {
    const std::lock_guard lock(i.calls->mutex);
    // After this, tasks posted by onLoop return without running, and every waiting handler wakes
    // with no answer.
    i.calls->stopping = true;
  }
  i.calls->done.notify_all();
}

void StationService::stop() {
  Impl& i = *impl_;
  if (i.stopped) return;
  i.stopped = true;
  // Calls are refused first, so that no worker keeps waiting on the loop. The feed must stop
  // before the server, as HttpServer::stop requires.
  refuseCalls();
  i.feed.stop();
  // The event streams take what the feed still holds; a client that does not read, or a request that
  // trickles in, is cut when the grace is over.
  if (i.server) i.server->stop(kStopGrace);
  i.station.unitEvents().unsubscribe(i.subscription);
  i.station.events.unsubscribe(i.stationSubscription);
}

void StationService::publishBox(std::string_view kind, const std::string& text, std::string_view answer) {
  Impl& i = *impl_;
  // Sent to the stream clients as a "box" event with its kind, text and answer.
  i.publish("box", {{"kind", std::string(kind)}, {"text", text}, {"answer", std::string(answer)}});
}

}  // namespace tarvel
