#include "records/PostgresRecordStore.h"

#include <libpq-fe.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <thread>
#include <variant>

#include "records/RecordSettings.h"
#include "records/SqliteRecordStore.h"

namespace tarvel {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The schema version this program writes; a database from a newer program is refused.
constexpr int kSchemaVersion = 4;

// A new database gets the current schema at once: the table of the record's fields and the indexes. A
// database of an older program is brought up to date by the upgrades after its version (the one row of
// schema_version): the statements of every later version, in order. Upgrades are only ever added: a database keeps
// the records of every older program, and an upgraded database has the schema of a new one (but for the
// order of its columns: seq stays where it was).
// The columns are the SQLite store's under the same names; seq stands in for SQLite's rowid, the order
// records arrived in, so that records of the same millisecond list in a stable order.
struct Upgrade {
  int version;  // the version it is part of
  const char* statement;
};
// The report finds the numbers given twice from this index alone: it holds every column a report's filter
// names, but for who started the jobs (a report narrowed to them reads their rows).
constexpr const char* kSerialsIndex =
    "CREATE INDEX records_serials ON records (serial, chip) INCLUDE (time, unit, station) "
    "WHERE result = 'ok' AND serial IS NOT NULL";
// The line's serial numbers: the next free number of each numbering (its key as in SerialNumbers.txt).
constexpr const char* kSerialNumbersTable =
    "CREATE TABLE serial_numbers (numbering text PRIMARY KEY, "
    "next_free bigint NOT NULL CHECK (next_free >= 0))";
constexpr Upgrade kUpgrades[] = {
    // 2: the result's detail; the object files programmed and the bad lines their loads read past.
    {2, "ALTER TABLE records ADD COLUMN detail text NOT NULL DEFAULT ''"},
    {2, "ALTER TABLE records ADD COLUMN file text NOT NULL DEFAULT ''"},
    {2, "ALTER TABLE records ADD COLUMN file_sha256 text NOT NULL DEFAULT ''"},
    {2, "ALTER TABLE records ADD COLUMN bad_lines integer NOT NULL DEFAULT 0"},
    // 3: the next free serial number of each numbering of the line; the good parts' serial numbers, for
    // the report's duplicates.
    {3, kSerialNumbersTable},
    {3, kSerialsIndex},
    // 4: who started the job.
    {4, "ALTER TABLE records ADD COLUMN started_by text NOT NULL DEFAULT ''"},
};

constexpr const char* kIndexes = R"sql(
CREATE INDEX records_time ON records (time);
CREATE INDEX records_unit ON records (unit, time);
CREATE INDEX records_serial ON records (serial);
CREATE INDEX records_result ON records (result, status);
CREATE INDEX records_report ON records (time, unit, attempt, result, chip, station);
CREATE INDEX records_failures ON records (status, time DESC, seq DESC) INCLUDE (message) WHERE result = 'failed';
)sql";

std::string CreateSchema() {
  return "CREATE TABLE records (\n" + RecordColumnDefinitions(&RecordField::postgresType) +
         ",\n  seq bigint GENERATED ALWAYS AS IDENTITY\n);" + kIndexes + kSerialsIndex + ";\n" +
         kSerialNumbersTable + ";";
}

// Stations that start at once migrate one after the other under this lock ("tarvelrc").
constexpr const char* kSchemaLock = "SELECT pg_advisory_xact_lock(8386109833973887587)";

// A time as UtcIsoTime writes it, whatever the session's time zone.
std::string TimeText(const std::string& expression) {
  return "to_char(" + expression + " AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"')";
}

// The columns of RecordColumnList(), times as text.
std::string ListColumns() {
  std::string list;
  for (const RecordField& f : RecordFields()) {
    if (!list.empty()) list += ", ";
    list += f.kind == FieldKind::Time ? TimeText(std::string(f.name)) : std::string(f.name);
  }
  return list;
}

constexpr std::chrono::seconds kConnectTimeout{5};  // unless the URL's connect_timeout says otherwise
// A batch that gets no answer for this long is given up (and sent again over a new connection); the
// server gives up the statement after the same time, so a lock nobody releases cannot hold it either.
constexpr std::chrono::seconds kSendTimeout{30};
constexpr std::chrono::seconds kReadTimeout{120};  // the longest silence while a listing or report runs
constexpr std::chrono::seconds kRetry{1};          // between attempts while the server cannot be reached
constexpr size_t kBatch = 500;                     // records per INSERT, a parameter per field each
// The longest a reservation of serial numbers waits for the server, connecting included.
constexpr std::chrono::seconds kNumberingWait{kSerialNumberingWaitSeconds};

// Why a connection or a statement failed. `lost`: the server could not be reached, went away or was
// given up on, so trying again later may well work; otherwise the server refused (a login, a statement,
// a record) and says why in `sqlstate`.
class PgError : public RecordError {
 public:
  PgError(const std::string& text, std::string sqlstate, bool lost)
      : RecordError(text), sqlstate_(std::move(sqlstate)), lost_(lost) {}
  const std::string& sqlstate() const { return sqlstate_; }
  bool lost() const { return lost_; }
  // The server refused the values of a record (a bad value, a constraint): other records may pass.
  bool refusedRecord() const { return sqlstate_.starts_with("22") || sqlstate_.starts_with("23"); }

 private:
  std::string sqlstate_;
  bool lost_;
};

// libpq's message without its line ends and tabs, as one line of text.
std::string OneLine(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  std::string out;
  for (char c : text) {
    if (c == '\n' || c == '\t') {
      if (!out.empty() && out.back() != ' ') out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

// The connection parameters the URL gives, with our defaults for what it leaves open.
struct ConnectParams {
  std::vector<std::pair<std::string, std::string>> values;
  milliseconds connectTimeout = kConnectTimeout;
};

// libpq's URI parser names the text it could not read, which may be the password: a failure is told from
// the URL without it, and when that one reads, the fault was in the part left out.
ConnectParams ParseUrl(const std::string& url, const std::string& described) {
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(url.c_str(), &error);
  if (!options) {
    std::string why = "the user or password part cannot be read";
    PQfreemem(error);
    error = nullptr;
    if (PQconninfoOption* again = PQconninfoParse(described.c_str(), &error)) {
      PQconninfoFree(again);
    } else {
      why = error ? OneLine(error) : "out of memory";
      PQfreemem(error);
    }
    throw RecordError("records URL " + described + ": " + why);
  }
  ConnectParams p;
  for (const PQconninfoOption* o = options; o->keyword; ++o)
    if (o->val) p.values.emplace_back(o->keyword, o->val);
  PQconninfoFree(options);
  auto given = [&](std::string_view key) -> const std::string* {
    for (const auto& [k, v] : p.values)
      if (k == key) return &v;
    return nullptr;
  };
  if (const std::string* t = given("connect_timeout")) {
    // libpq's meaning: seconds, at least 2; 0 waits for ever, which a sender must not.
    char* end = nullptr;
    const long seconds = std::strtol(t->c_str(), &end, 10);
    if (t->empty() || *end != '\0' || seconds < 0)
      throw RecordError("records URL " + described + ": connect_timeout \"" + *t +
                        "\" is not a number of seconds");
    if (seconds > 0) p.connectTimeout = std::chrono::seconds(std::max(2L, seconds));
  }
  // Keepalives find a peer that vanished while the connection sat idle between batches.
  const std::pair<const char*, const char*> defaults[] = {
      {"keepalives", "1"},       {"keepalives_idle", "30"},   {"keepalives_interval", "10"},
      {"keepalives_count", "3"}, {"client_encoding", "UTF8"}, {"fallback_application_name", "tarvel records"},
  };
  for (const auto& [key, value] : defaults)
    if (!given(key)) p.values.emplace_back(key, value);
  return p;
}

// Texts from units and files may hold bytes that are not UTF-8, and SQLite keeps them as they are; the
// server takes only valid UTF-8 without NUL bytes. Such bytes are replaced (U+FFFD), as the JSON listing
// does, rather than holding the record back for ever.
std::string ServerText(const std::string& s) {
  static constexpr char kReplacement[] = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<uint8_t>(s[i]);
    if (c != 0 && c < 0x80) {
      out += s[i++];
      continue;
    }
    // The sequence's length from its first byte, and the least code it may stand for (no overlong forms).
    size_t length = 0;
    uint32_t code = 0, least = 0;
    if ((c & 0xE0) == 0xC0) {
      length = 2;
      code = c & 0x1Fu;
      least = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      length = 3;
      code = c & 0x0Fu;
      least = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      length = 4;
      code = c & 0x07u;
      least = 0x10000;
    }
    bool valid = length != 0 && i + length <= s.size();
    for (size_t k = 1; valid && k < length; ++k) {
      const auto next = static_cast<uint8_t>(s[i + k]);
      valid = (next & 0xC0) == 0x80;
      code = (code << 6) | (next & 0x3Fu);
    }
    valid = valid && code >= least && code <= 0x10FFFF && (code < 0xD800 || code > 0xDFFF);
    if (valid) {
      out.append(s, i, length);
      i += length;
    } else {
      out += kReplacement;
      ++i;
    }
  }
  return out;
}

struct ResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using Result = std::unique_ptr<PGresult, ResultDeleter>;

// The store's stop signal: readable once the store closes, so that any wait of the sender ends at once.
class StopSignal {
 public:
  StopSignal() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (fd_ < 0) throw RecordError(std::string("records database: eventfd: ") + std::strerror(errno));
  }
  ~StopSignal() { ::close(fd_); }
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;
  int fd() const { return fd_; }
  void raise() {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(fd_, &one, sizeof one);
  }

 private:
  int fd_;
};

struct ConnDeleter {
  void operator()(PGconn* c) const { PQfinish(c); }
};

// One connection, driven through libpq's non-blocking calls: every wait has a limit and ends at once when
// the store stops, so a server that vanished costs a timeout, never a hang.
class PgConnection {
 public:
  using Row = std::function<void(const PGresult*, int row)>;

  // Connects within params.connectTimeout. stopFd (or -1) turns readable when the store stops.
  // Throws PgError.
  PgConnection(const ConnectParams& params, int stopFd) : stopFd_(stopFd) {
    std::vector<const char*> keys, values;
    for (const auto& [k, v] : params.values) {
      keys.push_back(k.c_str());
      values.push_back(v.c_str());
    }
    keys.push_back(nullptr);
    values.push_back(nullptr);
    conn_.reset(PQconnectStartParams(keys.data(), values.data(), 0));
    if (!conn_) throw PgError("out of memory", "", true);
    // In the verbose form, the server's refusal carries its SQLSTATE, which tells a wrong login from a
    // server that is only starting up (the texts may be in any language).
    PQsetErrorVerbosity(conn_.get(), PQERRORS_VERBOSE);
    // The server's notices and warnings ("terminating connection ...") would go to stderr, into the
    // program's own output; what matters of them comes back as errors.
    PQsetNoticeProcessor(
        conn_.get(), [](void*, const char*) {}, nullptr);
    const bool badAtOnce = PQstatus(conn_.get()) == CONNECTION_BAD;
    const auto deadline = Clock::now() + params.connectTimeout;
    PostgresPollingStatusType polled = PGRES_POLLING_WRITING;
    while (PQstatus(conn_.get()) != CONNECTION_BAD && polled != PGRES_POLLING_OK) {
      wait(polled == PGRES_POLLING_READING ? POLLIN : POLLOUT, deadline);
      polled = PQconnectPoll(conn_.get());
      if (polled == PGRES_POLLING_FAILED) break;
    }
    if (PQstatus(conn_.get()) != CONNECTION_OK) throw connectFailure(badAtOnce);
    PQsetErrorVerbosity(conn_.get(), PQERRORS_DEFAULT);
    if (PQsetnonblocking(conn_.get(), 1) != 0) throw PgError(OneLine(PQerrorMessage(conn_.get())), "", true);
  }

  bool usable() const { return !broken_ && PQstatus(conn_.get()) == CONNECTION_OK; }

  // Runs one statement (values as text, nullptr for NULL) and hands each row of its answer to `row` as
  // it comes. Waits at most `silence` for each next piece of the answer. Throws PgError.
  void run(const std::string& sql, const std::vector<const char*>& values, milliseconds silence,
           const Row& row = {}) {
    PGconn* c = conn_.get();
    try {
      const int sent = values.empty() ? PQsendQuery(c, sql.c_str())
                                      : PQsendQueryParams(c, sql.c_str(), static_cast<int>(values.size()),
                                                          nullptr, values.data(), nullptr, nullptr, 0);
      if (!sent) throw lostConnection();
      if (row) PQsetSingleRowMode(c);
      for (;;) {
        const int flushed = PQflush(c);
        if (flushed == 0) break;
        if (flushed < 0) throw lostConnection();
        if (wait(POLLIN | POLLOUT, Clock::now() + silence) & POLLIN)
          if (!PQconsumeInput(c)) throw lostConnection();
      }
      std::optional<PgError> refused;
      for (;;) {
        while (PQisBusy(c)) {
          wait(POLLIN, Clock::now() + silence);
          if (!PQconsumeInput(c)) throw lostConnection();
        }
        const Result r(PQgetResult(c));
        if (!r) break;
        const ExecStatusType status = PQresultStatus(r.get());
        if (status == PGRES_SINGLE_TUPLE || status == PGRES_TUPLES_OK) {
          if (row && !refused)
            for (int k = 0; k < PQntuples(r.get()); ++k) row(r.get(), k);
        } else if (status != PGRES_COMMAND_OK && !refused) {
          refused = refusal(r.get());
        }
      }
      if (refused) throw *refused;
    } catch (const PgError& e) {
      if (e.lost()) broken_ = true;
      throw;
    } catch (...) {
      broken_ = true;  // left in the middle of an answer
      throw;
    }
  }

  // The answer's one value (a statement that returns one row of one column).
  std::string value(const std::string& sql, milliseconds silence) {
    std::string v;
    run(sql, {}, silence, [&](const PGresult* r, int k) { v = PQgetvalue(r, k, 0); });
    return v;
  }

 private:
  // Waits until the socket is ready for `events`; returns what it is ready for.
  short wait(short events, Clock::time_point deadline) {
    for (;;) {
      const auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) throw PgError("no answer from the server in time", "", true);
      pollfd fds[2] = {{PQsocket(conn_.get()), events, 0}, {stopFd_, POLLIN, 0}};
      const int n =
          ::poll(fds, stopFd_ >= 0 ? 2 : 1, static_cast<int>(std::min<int64_t>(left.count(), INT_MAX)));
      if (n < 0 && errno != EINTR) throw PgError(std::string("poll: ") + std::strerror(errno), "", true);
      if (n > 0 && fds[1].revents) throw PgError("the records store is closing", "", true);
      if (n > 0 && fds[0].revents) return fds[0].revents;
    }
  }

  PgError lostConnection() const { return PgError(OneLine(PQerrorMessage(conn_.get())), "", true); }

  PgError refusal(const PGresult* r) const {
    const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
    const char* primary = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
    const char* detail = PQresultErrorField(r, PG_DIAG_MESSAGE_DETAIL);
    std::string text = primary ? primary : OneLine(PQresultErrorMessage(r));
    if (detail) text += std::string(" (") + detail + ")";
    return PgError(text, state ? state : "", PQstatus(conn_.get()) != CONNECTION_OK);
  }

  // A refusal that waiting will not mend: the login (SQLSTATE class 28), a database that does not exist
  // (3D000), a password the URL does not give, or parameters libpq will not take. Anything else may be a
  // server that is away, starting or full, and is tried again.
  PgError connectFailure(bool badAtOnce) const {
    static const std::regex kState(":  ([0-9A-Z]{5}): ");
    static const std::regex kLocation("\nLOCATION: [^\n]*");
    const std::string raw = PQerrorMessage(conn_.get());
    std::smatch m;
    const std::string state = std::regex_search(raw, m, kState) ? m[1].str() : "";
    const std::string text =
        OneLine(std::regex_replace(std::regex_replace(raw, kLocation, ""), kState, ":  "));
    const bool lasting = PQconnectionNeedsPassword(conn_.get()) || state.starts_with("28") ||
                         state == "3D000" || (badAtOnce && text.starts_with("invalid "));
    return PgError(text, state, !lasting);
  }

  std::unique_ptr<PGconn, ConnDeleter> conn_;
  int stopFd_;
  bool broken_ = false;
};

// Brings the schema up to date, once per connection. A station that finds it current only reads it, so
// a login that may only read works for listings and reports.
// The version is read within `check`; an upgrade, which may take long on a large table (an index over
// every record), is given kSendTimeout whatever the connection's own limits, once for the line.
void EnsureSchema(PgConnection& c, milliseconds check = kSendTimeout) {
  milliseconds silence = check;
  auto version = [&] {
    if (c.value("SELECT to_regclass('schema_version') IS NOT NULL", silence) != "t") return 0;
    return std::stoi(c.value("SELECT COALESCE(MAX(version), 0) FROM schema_version", silence));
  };
  auto refuseNewer = [&](int have) {
    if (have > kSchemaVersion)
      throw PgError("its schema version " + std::to_string(have) + " is newer than this program's " +
                        std::to_string(kSchemaVersion) + "; use a newer program",
                    "", false);
  };
  int have = version();
  refuseNewer(have);
  if (have == kSchemaVersion) return;
  silence = kSendTimeout;
  c.run("BEGIN", {}, silence);
  try {
    c.run("SET LOCAL statement_timeout = " + std::to_string(milliseconds(kSendTimeout).count()), {}, silence);
    c.run(kSchemaLock, {}, silence);
    c.run("CREATE TABLE IF NOT EXISTS schema_version (version integer NOT NULL)", {}, silence);
    have = version();  // another station may have migrated while this one waited for the lock
    refuseNewer(have);
    if (have == 0)
      c.run(CreateSchema(), {}, silence);
    else
      for (const Upgrade& u : kUpgrades)
        if (u.version > have) c.run(u.statement, {}, silence);
    const std::string now = std::to_string(kSchemaVersion);
    c.run("DELETE FROM schema_version", {}, silence);
    c.run("INSERT INTO schema_version (version) VALUES ($1)", {now.c_str()}, silence);
    c.run("COMMIT", {}, silence);
  } catch (...) {
    if (c.usable()) {
      try {
        c.run("ROLLBACK", {}, silence);
      } catch (const PgError&) {
      }
    }
    throw;
  }
}

// The WHERE clause of a filter, with its values as $1, $2, ...
struct Where {
  std::string sql;
  std::vector<std::string> values;
  std::vector<const char*> pointers() const {
    std::vector<const char*> p;
    for (const std::string& v : values) p.push_back(v.c_str());
    return p;
  }
};

Where WhereOf(const RecordFilter& f) {
  Where w;
  auto add = [&](const char* column, const char* op, std::string value) {
    w.values.push_back(std::move(value));
    w.sql += w.sql.empty() ? " WHERE " : " AND ";
    w.sql += std::string(column) + ' ' + op + " $" + std::to_string(w.values.size());
  };
  if (f.since) add("time", ">=", *f.since);
  if (f.until) add("time", "<", *f.until);
  if (f.unit) add("unit", "=", std::to_string(*f.unit));
  if (f.serial) add("serial", "=", std::to_string(*f.serial));
  if (f.ok) add("result", "=", *f.ok ? "ok" : "failed");
  if (f.station) add("station", "=", *f.station);
  if (f.startedBy) add("started_by", "=", *f.startedBy);
  return w;
}

// A record from row k of an answer whose columns are ListColumns().
ProductionRecord ReadRecord(const PGresult* r, int k) {
  ProductionRecord p;
  int column = 0;
  for (const RecordField& f : RecordFields()) {
    if (PQgetisnull(r, k, column))
      f.set(p, {});
    else if (f.kind == FieldKind::Number)
      f.set(p, std::stoll(PQgetvalue(r, k, column)));
    else
      f.set(p, std::string(PQgetvalue(r, k, column), static_cast<size_t>(PQgetlength(r, k, column))));
    ++column;
  }
  return p;
}

class PostgresRecordStore : public RecordStore {
 public:
  PostgresRecordStore(const std::string& url, const std::filesystem::path& queueFile)
      : described_(UrlWithoutPassword(url)), params_(ParseUrl(url, described_)) {
    // Without a queue file the store only reads (tarvelctl records and report): no queue, no sender.
    if (!queueFile.empty()) queue_ = std::make_unique<SqliteRecordStore>(queueFile);
    try {
      link_ = connect(stop_.fd());
    } catch (const PgError& e) {
      // A server that is away is no reason not to start: the queue keeps the records until it is back.
      if (!e.lost()) throw RecordError("records database " + described_ + ": " + e.what());
      reachable_ = false;
      problem_ = e.what();
    }
    if (queue_) sender_ = std::thread([this] { send(); });
  }

  ~PostgresRecordStore() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    stop_.raise();
    if (sender_.joinable()) sender_.join();
  }

  PostgresRecordStore(const PostgresRecordStore&) = delete;
  PostgresRecordStore& operator=(const PostgresRecordStore&) = delete;

  std::string describe() const override { return described_; }

  // Committed once the queue has them; the sender takes them on from there.
  void append(const std::vector<ProductionRecord>& records) override {
    for (const ProductionRecord& r : records)
      if (ParseUtcTime(r.time) != r.time)
        throw RecordError("record " + r.id + ": the time \"" + r.time +
                          "\" is not of the form 2026-12-13T01:28:33.123Z");
    if (!queue_) throw RecordError("records database " + described_ + " was opened for reading only");
    {
      std::lock_guard lock(queueMutex_);
      queue_->append(records);
    }
    {
      std::lock_guard lock(mutex_);
      pending_ = true;
    }
    wake_.notify_all();
  }

  void list(const RecordFilter& filter, const std::function<void(const ProductionRecord&)>& each) override {
    const Where w = WhereOf(filter);
    const std::string sql = "SELECT " + ListColumns() + " FROM records" + w.sql + " ORDER BY time, seq";
    read([&](PgConnection& c, bool& answered) {
      c.run(sql, w.pointers(), kReadTimeout, [&](const PGresult* r, int k) {
        answered = true;
        each(ReadRecord(r, k));
      });
    });
  }

  RecordReport report(const RecordFilter& filter, ReportGrouping by) override {
    // Texts sort by their bytes, as in SQLite, whatever the database's collation; units as numbers (the
    // key is named apart from its column, so that ORDER BY unit takes the column).
    struct Key {
      const char* select;
      const char* group;
      const char* order;
    };
    Key key{"'all'", "1", "1"};
    switch (by) {
      case ReportGrouping::All:
        break;
      case ReportGrouping::Unit:
        key = {"unit::text", "unit", "unit"};
        break;
      case ReportGrouping::Chip:
        key = {"chip", "chip", "chip COLLATE \"C\""};
        break;
      case ReportGrouping::Day:
        key = {"to_char(time AT TIME ZONE 'UTC', 'YYYY-MM-DD')", "1", "1"};
        break;
      case ReportGrouping::Station:
        key = {"station", "station", "station COLLATE \"C\""};
        break;
      case ReportGrouping::StartedBy:
        key = {"started_by", "started_by", "started_by COLLATE \"C\""};
        break;
    }
    const Where w = WhereOf(filter);
    const std::string groups =
        std::string("SELECT ") + key.select +
        " AS key, COUNT(*), COUNT(*) FILTER (WHERE attempt = 1), COUNT(*) FILTER (WHERE result = 'ok'), "
        "COUNT(*) FILTER (WHERE result = 'ok' AND attempt = 1), COUNT(*) FILTER (WHERE result = 'failed'), " +
        TimeText("MIN(time)") + ", " + TimeText("MAX(time)") + " FROM records" + w.sql + " GROUP BY " +
        key.group + " ORDER BY " + key.order;
    RecordFilter failed = filter;
    failed.ok = false;
    const Where wf = WhereOf(failed);
    // The text of each status is that of its most recent record.
    const std::string failures =
        "SELECT status, message, n FROM (SELECT status, message, COUNT(*) OVER (PARTITION BY status) AS n, "
        "row_number() OVER (PARTITION BY status ORDER BY time DESC, seq DESC) AS k FROM records" +
        wf.sql + ") AS f WHERE k = 1 ORDER BY n DESC, status";
    const std::optional<RecordFilter> good = DuplicatesFilter(filter);
    const Where wd = good ? WhereOf(*good) : Where{};
    const std::string duplicates =
        "SELECT chip, serial, COUNT(*) FROM records" + wd.sql + (wd.sql.empty() ? " WHERE " : " AND ") +
        kGoodSerials + " GROUP BY serial, chip HAVING COUNT(*) > 1 ORDER BY chip COLLATE \"C\", serial";
    auto number = [](const PGresult* r, int k, int column) { return std::stoll(PQgetvalue(r, k, column)); };
    // The duplicates walk an index of their own, as long as the groups take: on a connection of their
    // own, at the same time.
    std::future<std::vector<DuplicateSerial>> twice;
    if (good)
      twice = std::async(std::launch::async, [&] {
        std::vector<DuplicateSerial> found;
        read(duplicatesReader_, duplicatesMutex_, [&](PgConnection& c, bool&) {
          found.clear();
          c.run(duplicates, wd.pointers(), kReadTimeout, [&](const PGresult* r, int k) {
            found.push_back(DuplicateSerial{PQgetvalue(r, k, 0), static_cast<uint32_t>(number(r, k, 1)),
                                            number(r, k, 2)});
          });
        });
        return found;
      });
    RecordReport report;
    read([&](PgConnection& c, bool&) {
      report = {};
      c.run(groups, w.pointers(), kReadTimeout, [&](const PGresult* r, int k) {
        report.groups.push_back(ReportGroup{PQgetvalue(r, k, 0), number(r, k, 1), number(r, k, 2),
                                            number(r, k, 3), number(r, k, 4), number(r, k, 5),
                                            PQgetvalue(r, k, 6), PQgetvalue(r, k, 7)});
      });
      c.run(failures, wf.pointers(), kReadTimeout, [&](const PGresult* r, int k) {
        report.failures.push_back(
            FailureCount{static_cast<int>(number(r, k, 0)), PQgetvalue(r, k, 1), number(r, k, 2)});
      });
    });
    if (twice.valid()) report.duplicates = twice.get();
    return report;
  }

  int64_t waiting() override {
    std::lock_guard lock(queueMutex_);
    return queue_ ? queue_->count() : 0;
  }

  bool drain(milliseconds limit) override {
    if (!queue_) return true;
    const auto deadline = Clock::now() + limit;
    std::unique_lock lock(mutex_);
    retryNow_ = true;  // no need to sit out the rest of a pause between attempts
    wake_.notify_all();
    for (;;) {
      const uint64_t seen = batches_;
      lock.unlock();
      const bool empty = waiting() == 0;
      lock.lock();
      if (empty) return true;
      if (!sent_.wait_until(lock, deadline, [&] { return batches_ != seen; })) return false;
    }
  }

 private:
  std::unique_ptr<PgConnection> connect(int stopFd) {
    auto c = std::make_unique<PgConnection>(params_, stopFd);
    c->run("SET statement_timeout = " + std::to_string(milliseconds(kSendTimeout).count()), {}, kSendTimeout);
    EnsureSchema(*c);
    return c;
  }

  // Runs a read on the readers' connection. A server restarted since the last read cost that connection:
  // the read is tried once more on a new one, unless it had already handed out rows.
  template <class Query>
  void read(const Query& query) {
    read(reader_, readMutex_, query);
  }
  template <class Query>
  void read(std::unique_ptr<PgConnection>& reader, std::mutex& readMutex, const Query& query) {
    std::lock_guard lock(readMutex);
    for (int attempt = 0;; ++attempt) {
      bool answered = false;
      const bool reused = reader != nullptr;
      try {
        if (!reader) {
          reader = connect(-1);
          // A listing or report may take longer than a batch: only the silence while it runs is limited.
          reader->run("SET statement_timeout = 0", {}, kReadTimeout);
        }
        query(*reader, answered);
        return;
      } catch (const PgError& e) {
        if (reader && !reader->usable()) reader.reset();
        if (e.lost() && reused && attempt == 0 && !answered) continue;
        throw RecordError("records database " + described_ + (e.lost() ? " cannot be reached: " : ": ") +
                          e.what());
      } catch (...) {
        if (reader && !reader->usable()) reader.reset();
        throw;
      }
    }
  }

  // The sender thread: takes the oldest records from the queue, sends them in one statement, and drops
  // them from the queue once the server has committed them. A record that reaches the server twice (its
  // answer was lost) is kept once, by its id.
  void send() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      pending_ = retryNow_ = false;
      lock.unlock();
      bool sent = false, failed = false;
      std::string why;
      try {
        sent = sendBatch();
      } catch (const std::exception& e) {
        // The server is away or refused the batch, or the queue file could not be read: they wait.
        failed = true;
        why = e.what();
        if (link_ && !link_->usable()) link_.reset();
      }
      if (failed || sent) reached(!failed, why);
      lock.lock();
      if (sent) {
        ++batches_;
        sent_.notify_all();
      } else if (failed) {
        wake_.wait_for(lock, kRetry, [&] { return stopping_ || retryNow_; });
      } else {
        wake_.wait(lock, [&] { return stopping_ || pending_ || retryNow_; });
      }
    }
  }

  // Tells the owner when the server stops answering and when it answers again, once each time.
  void reached(bool reachable, const std::string& why) {
    ReachChanged tell;
    {
      std::lock_guard lock(reachMutex_);
      problem_ = reachable ? std::string() : why;
      if (reachable == reachable_) return;
      reachable_ = reachable;
      tell = onReachChanged_;
    }
    if (tell) tell(reachable, why);
  }

 public:
  void setOnReachChanged(ReachChanged tell) override {
    std::lock_guard lock(reachMutex_);
    onReachChanged_ = std::move(tell);
  }
  std::string waitingBecause() override {
    std::lock_guard lock(reachMutex_);
    return problem_;
  }

 private:
  // True when it took a batch from the queue, false when the queue holds nothing to send.
  bool sendBatch() {
    std::vector<ProductionRecord> batch;
    {
      std::lock_guard lock(queueMutex_);
      batch = queue_->oldest(static_cast<int>(kBatch + refused_.size()));
    }
    std::erase_if(batch, [&](const ProductionRecord& r) { return refused_.contains(r.id); });
    if (batch.size() > kBatch) batch.resize(kBatch);
    if (batch.empty()) return false;
    if (!link_) link_ = connect(stop_.fd());
    std::vector<std::string> sent;
    try {
      insert(batch);
      for (const ProductionRecord& r : batch) sent.push_back(r.id);
    } catch (const PgError& e) {
      if (!e.refusedRecord()) throw;
      // One record the server will not take must not hold back the others: they go one by one, and
      // those refused stay in the queue, passed over until the next start.
      for (const ProductionRecord& r : batch) {
        try {
          insert({r});
          sent.push_back(r.id);
        } catch (const PgError& one) {
          if (!one.refusedRecord()) throw;
          refused_.insert(r.id);
        }
      }
    }
    std::lock_guard lock(queueMutex_);
    queue_->remove(sent);
    return true;
  }

  void insert(const std::vector<ProductionRecord>& batch) {
    const size_t fields = RecordFields().size();
    std::vector<std::optional<std::string>> values;  // nothing for NULL
    values.reserve(batch.size() * fields);
    std::string sql = "INSERT INTO records (" + RecordColumnList() + ") VALUES ";
    for (size_t k = 0; k < batch.size(); ++k) {
      for (const RecordField& f : RecordFields()) {
        const FieldValue v = f.get(batch[k]);
        if (const auto* n = std::get_if<int64_t>(&v))
          values.emplace_back(std::to_string(*n));
        else if (const auto* text = std::get_if<std::string>(&v))
          values.emplace_back(ServerText(*text));
        else
          values.emplace_back();
      }
      sql += k ? ",(" : "(";
      for (size_t f = 1; f <= fields; ++f) sql += (f > 1 ? ",$" : "$") + std::to_string(k * fields + f);
      sql += ')';
    }
    sql += " ON CONFLICT (id) DO NOTHING";
    std::vector<const char*> pointers;
    for (const std::optional<std::string>& v : values) pointers.push_back(v ? v->c_str() : nullptr);
    link_->run(sql, pointers, kSendTimeout);
  }

  const std::string described_;
  const ConnectParams params_;
  StopSignal stop_;

  std::mutex queueMutex_;  // the queue's transactions are several calls each
  std::unique_ptr<SqliteRecordStore> queue_;

  std::mutex readMutex_;
  std::unique_ptr<PgConnection> reader_;
  std::mutex duplicatesMutex_;  // a report's duplicates are read beside its groups
  std::unique_ptr<PgConnection> duplicatesReader_;

  std::unique_ptr<PgConnection> link_;  // the sender's; made at open when the server answered
  std::set<std::string> refused_;       // the sender's: ids the server refused in this run

  std::mutex reachMutex_;  // the server's state as the sender last found it, and whom to tell
  bool reachable_ = true;
  std::string problem_;
  ReachChanged onReachChanged_;

  std::mutex mutex_;
  std::condition_variable wake_, sent_;
  bool stopping_ = false, pending_ = true, retryNow_ = false;
  uint64_t batches_ = 0;
  std::thread sender_;
};

// The line's serial numbers in the records database. A reservation is one statement, atomic on the
// server: takers of the same numbering queue on its row, and each gets a block of its own. Reservations
// run on the station's logic thread, so each is bounded by kNumberingWait whatever the server does (a
// connection made again included); a station that cannot reach the server is given no number.
class PostgresSerialNumbering : public SerialNumbering {
 public:
  explicit PostgresSerialNumbering(const std::string& url)
      : described_(UrlWithoutPassword(url)), params_(ParseUrl(url, described_)) {}

  std::string describe() const override { return described_; }
  bool lineWide() const override { return true; }

  SerialBlock take(const std::string& key, uint64_t floor, uint64_t count) override {
    if (floor > kSerialNumbersEnd || count > kSerialNumbersEnd - floor) return {floor, false};
    // The block begins at the next free number or the floor, whichever is higher; a block that would run
    // past the end changes nothing and returns no row.
    static constexpr const char* kTake =
        "INSERT INTO serial_numbers AS s (numbering, next_free) VALUES ($1, $2::bigint + $3::bigint) "
        "ON CONFLICT (numbering) DO UPDATE SET next_free = GREATEST(s.next_free, $2::bigint) + $3::bigint "
        "WHERE GREATEST(s.next_free, $2::bigint) + $3::bigint <= $4::bigint RETURNING next_free - $3::bigint";
    const std::string k = ServerText(key), f = std::to_string(floor), n = std::to_string(count),
                      end = std::to_string(kSerialNumbersEnd);
    std::lock_guard lock(mutex_);
    const auto deadline = Clock::now() + kNumberingWait;
    for (int attempt = 0;; ++attempt) {
      const bool reused = link_ != nullptr;
      try {
        if (!link_) link_ = connect(deadline);
        std::optional<uint64_t> first;
        link_->run(kTake, {k.c_str(), f.c_str(), n.c_str(), end.c_str()}, left(deadline),
                   [&](const PGresult* r, int row) { first = std::stoull(PQgetvalue(r, row, 0)); });
        if (first) return {*first, true};
        SerialBlock past{floor, false};
        link_->run("SELECT GREATEST(next_free, $2::bigint) FROM serial_numbers WHERE numbering = $1",
                   {k.c_str(), f.c_str()}, left(deadline),
                   [&](const PGresult* r, int row) { past.first = std::stoull(PQgetvalue(r, row, 0)); });
        return past;
      } catch (const PgError& e) {
        if (link_ && !link_->usable()) link_.reset();
        // A connection the server dropped since the last reservation (it restarted) is made again, once.
        if (e.lost() && reused && attempt == 0 && Clock::now() < deadline) continue;
        throw RecordError("the line's serial numbers in " + described_ +
                          (e.lost() ? " cannot be reached: " : ": ") + e.what());
      }
    }
  }

 private:
  static milliseconds left(Clock::time_point deadline) {
    return std::max(milliseconds(1), std::chrono::duration_cast<milliseconds>(deadline - Clock::now()));
  }

  // A database of an older program is brought up to date here when this is the station's first
  // connection to it: that reservation may wait for the upgrade, once.
  std::unique_ptr<PgConnection> connect(Clock::time_point deadline) {
    ConnectParams p = params_;
    p.connectTimeout = std::min(p.connectTimeout, left(deadline));
    auto c = std::make_unique<PgConnection>(p, -1);
    c->run("SET statement_timeout = " + std::to_string(milliseconds(kNumberingWait).count()), {},
           left(deadline));
    EnsureSchema(*c, left(deadline));
    return c;
  }

  const std::string described_;
  const ConnectParams params_;
  std::mutex mutex_;
  std::unique_ptr<PgConnection> link_;
};

}  // namespace

std::unique_ptr<RecordStore> OpenPostgresRecordStore(const std::string& url,
                                                     const std::filesystem::path& queueFile) {
  return std::make_unique<PostgresRecordStore>(url, queueFile);
}

std::unique_ptr<SerialNumbering> OpenPostgresSerialNumbering(const std::string& url) {
  return std::make_unique<PostgresSerialNumbering>(url);
}

}  // namespace tarvel
