/*
 * Subscribes to the unit event hub and turns each event into at most one ProductionRecord, which
 * it hands to the RecordWriter. For each unit it remembers the port, adapter, model and version
 * that Found events reported, and the operation, attempt and outcome of the last record, so later
 * records can be filled in and retries numbered. The free helpers find a port's USB adapter, the
 * host name and the running user.
 */
#include "records/RecordKeeper.h"

#include <pwd.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <system_error>
#include <vector>

#include "link/PortDiscovery.h"
#include "link/StatusCodes.h"

namespace tarvel {

std::string AdapterOfPort(const std::string& port) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // Resolving symlinks lets a by-id link and the port compare as the same device; a port that does
  // not resolve gives an empty name.
  const fs::path target = fs::canonical(port, ec);
  if (ec) return {};
  // Without /dev/serial/by-id the error code is set and the loop runs zero times, falling through
  // to sysfs with the tty's base name, e.g. "ttyUSB0".
  for (const fs::directory_entry& link : fs::directory_iterator("/dev/serial/by-id", ec)) {
    std::error_code e2;
    if (fs::canonical(link.path(), e2) == target && !e2) return link.path().filename().string();
  }
  return UsbSerialOfTty("/sys", target.filename().string());
}

std::string HostName() {
  char name[HOST_NAME_MAX + 1] = {};
  // Passing one byte less than the buffer keeps a terminating zero even when the name is cut
  // short.
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "station";
  return name;
}

std::string ProcessUserName() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf may give -1 when it has no limit, hence the 16384-byte fallback.
  std::vector<char> buffer(static_cast<size_t>(size > 0 ? size : 16384));
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_name)
    return {};
  return found->pw_name;
}

RecordKeeper::RecordKeeper(UnitEventHub& hub, RecordWriter& writer, std::string station,
                           std::function<RecordContext(int unit)> context)
    : hub_(hub), writer_(writer), station_(std::move(station)), context_(std::move(context)) {
  // Each event goes straight from the hub to the writer; the destructor unsubscribes with the id
  // kept here.
  subscription_ = hub_.subscribe([this](const UnitEvent& e) {
    if (std::optional<ProductionRecord> r = recordOf(e)) writer_.submit(std::move(*r));
  });
}

RecordKeeper::~RecordKeeper() { hub_.unsubscribe(subscription_); }

std::optional<ProductionRecord> RecordKeeper::recordOf(const UnitEvent& e) {
  // Only units 0..9, the ten entries of units_, can make a record.
  if (e.unit < 0 || e.unit >= static_cast<int>(units_.size())) return std::nullopt;
  UnitSeen& seen = units_[static_cast<size_t>(e.unit)];
  if (const auto* found = e.get<UnitEvent::Found>()) {
    // The adapter is looked up only when the port changes, since that walks the filesystem.
    if (e.port != seen.port) seen.adapter = AdapterOfPort(e.port);
    seen.port = e.port;
    seen.model = found->model;
    seen.version = found->version;
    return std::nullopt;
  }
  const auto* finishedEvent = e.get<UnitEvent::Finished>();
  // A Finished event counts only for an operation that works on a part; any other event makes a
  // record only when it is a Part.
  const UnitResult* result =
      finishedEvent && IsPartOperation(finishedEvent->result.operation) ? &finishedEvent->result : nullptr;
  const auto* partEvent = e.get<UnitEvent::Part>();
  const bool finished = result != nullptr;
  if (!finished && !partEvent) return std::nullopt;

  ProductionRecord r;
  r.id = NewRecordId();
  r.station = station_;
  r.unit = e.unit + 1;
  // A result that names a new port updates the cache as a Found event would.
  if (!e.port.empty() && e.port != seen.port) {
    seen.port = e.port;
    seen.adapter = AdapterOfPort(e.port);
  }
  r.port = seen.port;
  r.adapter = seen.adapter;
  r.unitModel = seen.model;
  r.unitVersion = seen.version;
  if (result) {
    r.time = UtcIsoTime(result->ended);
    // Only host results have a start time; a standalone part leaves durationMs empty.
    r.durationMs = std::chrono::duration_cast<std::chrono::milliseconds>(result->ended - result->started).count();
    r.mode = "host";
    r.operation = std::string(OperationName(result->operation));
    r.serial = result->serial;
    r.ok = result->ok;
    r.status = result->status;
    r.message = result->message;
    r.detail = result->detail;
  } else {
    const PartRecord& p = partEvent->part;
    r.time = UtcIsoTime(p.time);
    r.mode = "standalone";
    r.operation = "auto";
    r.serial = p.serial;
    r.ok = p.ok;
    // A standalone part's code is recorded only on failure; success is always 0.
    r.status = p.ok ? 0 : p.code;
    r.message = p.message;
  }
  // A host command run again on a unit whose last command of the same kind failed is taken as another
  // attempt at the same part (the operator retries the socket). A unit programming on its own cannot
  // tell a retried chip from a new one: each of its records is a part of its own.
  const bool retry = finished && seen.lastFailed && seen.lastOperation == r.operation;
  // Example: program fails (attempt 1), program again gives 2, and if that fails a third program
  // gives 3; a verify in between resets to 1, and a standalone record never counts as failed.
  r.attempt = retry ? seen.attempt + 1 : 1;
  seen.attempt = r.attempt;
  seen.lastFailed = finished && !r.ok;
  seen.lastOperation = r.operation;
  // The context is read when the result arrives, not when the job started.
  if (context_) {
    const RecordContext c = context_(e.unit);
    r.chip = c.chip;
    r.project = c.project;
    r.projectSha256 = c.projectSha256;
    r.imageChecksums = c.imageChecksums;
    r.file = c.file;
    r.fileSha256 = c.fileSha256;
    r.badLines = c.badLines;
    r.startedBy = c.startedBy;
  }
  return r;
}

}  // namespace tarvel
