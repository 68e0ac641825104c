// Turns the units' results into production records: one for every host operation that worked on a chip
// (auto, blank-check, erase, program, verify, write-option, write-eep) and one for every part a unit
// programmed on its own. Downloads, upgrades and reads touch no part and make no record.
#pragma once

#include <array>
#include <functional>
#include <string>

#include "ops/UnitEvents.h"
#include "records/RecordWriter.h"

namespace tarvel {

// What the window had loaded when a result came: the records take it as it stood then.
struct RecordContext {
  std::string chip;
  std::string project, projectSha256;  // empty unless a project was loaded
  std::string imageChecksums;
  std::string file, fileSha256;  // the object files, as ProductionRecord has them (empty for a project)
  int badLines = 0;
  std::string startedBy;  // of the job on the unit whose result it is
};

class RecordKeeper {
 public:
  // `context` is asked for the unit (0-based) whose result came.
  RecordKeeper(UnitEventHub& hub, RecordWriter& writer, std::string station,
               std::function<RecordContext(int unit)> context);
  ~RecordKeeper();
  RecordKeeper(const RecordKeeper&) = delete;
  RecordKeeper& operator=(const RecordKeeper&) = delete;

  // The record an event makes, if it makes one (exposed for tests).
  std::optional<ProductionRecord> recordOf(const UnitEvent& e);

 private:
  struct UnitSeen {
    std::string port, adapter, model, version;
    int attempt = 0;       // the attempt number of the unit's last record
    bool lastFailed = false;  // the last record was a failed host command
    std::string lastOperation;
  };

  UnitEventHub& hub_;
  RecordWriter& writer_;
  std::string station_;
  std::function<RecordContext(int unit)> context_;
  std::array<UnitSeen, 10> units_{};
  int subscription_ = 0;
};

// The USB serial adapter behind a port: its name under /dev/serial/by-id, else the USB serial number
// sysfs gives for the tty; empty for anything else (a pseudo-terminal, a port on the board).
std::string AdapterOfPort(const std::string& port);

// This machine's host name, as the station's name when none is set.
std::string HostName();

// The name of the user this program runs as ("" when the system knows none).
std::string ProcessUserName();

}  // namespace tarvel
