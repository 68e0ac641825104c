/*
 * Implements the ports action. RunPortsCommand parses its options, lists the candidates with
 * ListPortCandidates, and prints them as a table or as one JSON object per port followed by a
 * summary object. With --write, it also stores the connection settings for the unit-driver ports
 * in the program directory. StateText and StateName describe a port's state for people and for
 * JSON; both report a port with no fault as free. A stdout that fails at the end gives
 * kExitOutput; otherwise the status set by --write is returned.
 */
#include "cli/PortsCommand.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/Files.h"
#include "base/Format.h"
#include "cli/Cli.h"

namespace tarvel {
namespace {

// A busy port lists its holders, e.g. two holders x and y give "busy (x, y)"; with none it is just
// "busy".
std::string StateText(const PortCandidate& p) {
  if (!p.fault) return "free";
  switch (*p.fault) {
    case PortFault::Busy: {
      std::string text = "busy";
      for (size_t i = 0; i < p.holders.size(); ++i) text += (i == 0 ? " (" : ", ") + p.holders[i];
      if (!p.holders.empty()) text += ")";
      return text;
    }
    case PortFault::NoPermission: return "no permission (the dialout group?)";
    case PortFault::Missing: return "missing";
    case PortFault::NotSerial: return "not a serial device";
    // Any other fault is described by the port's reason text.
    default: return "cannot be opened: " + p.reason;
  }
}

std::string StateName(const PortCandidate& p) {
  if (!p.fault) return "free";
  switch (*p.fault) {
    case PortFault::Busy: return "busy";
    case PortFault::NoPermission: return "no-permission";
    case PortFault::Missing: return "missing";
    case PortFault::NotSerial: return "not-serial";
    // The same cases as StateText, as short words for the JSON "state" field.
    default: return "error";
  }
}

void PrintTable(std::ostream& out, const std::vector<PortCandidate>& ports) {
  if (ports.empty()) {
    out << "No serial port with a USB bridge or other driver was found.\n";
    return;
  }
  // Each column starts at its heading's width (PORT, DRIVER, BY-ID, USB SERIAL), so a heading is
  // never cut.
  size_t device = 4, driver = 6, byId = 5, serial = 10;
  for (const PortCandidate& p : ports) {
    device = std::max(device, p.device.size());
    driver = std::max(driver, p.driver.size());
    byId = std::max(byId, p.byId.size());
    serial = std::max(serial, p.usbSerial.size());
  }
  // Empty fields print as "-". That is one column wide, never wider than the heading minimum.
  auto dash = [](const std::string& s) { return s.empty() ? std::string("-") : s; };
  // %-*s takes its width as an int, hence the casts.
  out << Format("%-*s  %-*s  %-*s  %-*s  %s\n", static_cast<int>(device), "PORT", static_cast<int>(driver), "DRIVER",
                static_cast<int>(byId), "BY-ID", static_cast<int>(serial), "USB SERIAL", "STATE");
  for (const PortCandidate& p : ports) {
    std::string state = StateText(p);
    // Ports without a unit driver are still listed, but marked.
    if (!p.unitDriver) state += "; not searched for units (driver)";
    out << Format("%-*s  %-*s  %-*s  %-*s  %s\n", static_cast<int>(device), p.device, static_cast<int>(driver),
                  p.driver, static_cast<int>(byId), dash(p.byId), static_cast<int>(serial), dash(p.usbSerial), state);
  }
}

}  // namespace

// Skips options, and the value only after --dir. Example: {"--dir", "/x", "ports"} is true, and
// {"x", "ports"} is false, because "x" is the first plain word.
bool IsPortsCommand(const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i].starts_with("--")) {
      if (args[i] == "--dir") ++i;
      continue;
    }
    return args[i] == "ports";
  }
  return false;
}

int RunPortsCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                    const PortSearchPlaces& places) {
  // A copy, so --dir overrides programDir without touching the caller's places.
  PortSearchPlaces where = places;
  bool json = false, write = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // The action word is skipped wherever it stands.
    if (a == "ports") continue;
    if (a == "--json") {
      json = true;
    } else if (a == "--write") {
      write = true;
    } else if (a == "--dir") {
      if (i + 1 >= args.size()) {
        err << "tarvelctl: option --dir needs a value\n";
        return kExitUsage;
      }
      where.programDir = args[++i];
    } else {
      err << "tarvelctl: ports takes --write, --json and --dir DIR, not \"" << a
          << "\"\n(tarvelctl --help shows the actions and options)\n";
      return kExitUsage;
    }
  }
  // Checked before listing, so a bad --dir under --write fails with a usage status before anything
  // is printed.
  if (write && !std::filesystem::is_directory(where.programDir)) {
    err << "tarvelctl: --dir " << where.programDir.string() << " is not a directory\n";
    return kExitUsage;
  }

  const std::vector<PortCandidate> ports = ListPortCandidates(where);
  if (json) {
    for (const PortCandidate& p : ports) {
      nlohmann::json line = {{"type", "port"},        {"device", p.device},         {"driver", p.driver},
                             {"by_id", p.byId},       {"usb_serial", p.usbSerial},  {"unit_driver", p.unitDriver},
                             {"state", StateName(p)}, {"holders", p.holders}};
      if (p.fault) line["reason"] = p.reason;
      // The replace handler swaps invalid UTF-8 in a name for U+FFFD instead of throwing.
      out << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
    }
  } else {
    PrintTable(out, ports);
  }

  int status = kExitOk;
  if (write) {
    std::vector<PortCandidate> units;
    // Only ports with a unit driver go into the settings file.
    std::copy_if(ports.begin(), ports.end(), std::back_inserter(units), [](const PortCandidate& p) { return p.unitDriver; });
    const std::filesystem::path file = where.programDir / kConnectionSettingsFile;
    if (units.empty()) {
      err << "tarvelctl: no unit port (ftdi_sio or cp210x) was found; " << file.string() << " is not written\n";
      status = kExitUnitFailure;
    } else {
      try {
        const std::string text = ConnectionSettingsText(units, where.devRoot);
        WriteFileAtomically(file, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
        // The count shown is capped at kMaxUnits, matching the note printed after it.
        err << Format("Wrote %s: %d unit port%s in by-id order.\n", file.string(), static_cast<int>(std::min<size_t>(units.size(), kMaxUnits)),
                      units.size() == 1 ? "" : "s");
        if (units.size() > kMaxUnits)
          err << Format("Only the first %d are listed: a station drives at most %d units.\n", kMaxUnits, kMaxUnits);
      } catch (const FileError& e) {
        err << "tarvelctl: " << e.what() << '\n';
        // A file that cannot be written gives the usage status here.
        status = kExitUsage;
      }
    }
  }
  // As every JSON listing ends: a summary with the exit status, so that a reader knows the list is whole.
  if (json) out << nlohmann::json{{"type", "summary"}, {"status", status}, {"ports", ports.size()}}.dump() << '\n';
  // Flushed so that a failed stdout shows in its state; that failure overrides any status set
  // above.
  out.flush();
  if (!out) {
    err << "tarvelctl: stdout could not be written\n";
    return kExitOutput;
  }
  return status;
}

}  // namespace tarvel
