/*
 * Turns the simulator's command line into SimOptions holding one UnitSettings per unit. Global
 * options are stored as they are read. Every per-unit option instead becomes a closure queued in
 * perUnit, because --units may come after it and the unit vector can only be sized once all
 * arguments are read. After the loop the units are created with the shared timing and wire-speed
 * values, then the closures run in command-line order. A later setting of the same field replaces
 * an earlier one, while --status entries add up. Each error is a UsageError with a one-line
 * reason.
 */
#include "unitsim/SimOptions.h"

#include <cmath>
#include <functional>
#include <string_view>

#include "base/Errors.h"
#include "base/Numbers.h"
#include "link/LinkPacket.h"

namespace tarvel::unitsim {

const char* const kUsageText =
    "usage: tarvel-unitsim --units N --dir DIR [options]\n"
    "  --model [K:]TEXT          model name (Tarvel200IMOT; Tarvel200XXX is the generic model)\n"
    "  --version [K:]TEXT        firmware version token (V1.10)\n"
    "  --version                 without TEXT: print this program's version and exit\n"
    "  --upgrade-to [K:]TEXT     version reported after a firmware upgrade (V1.10)\n"
    "  --insert-every SECONDS    chip insertion interval in standalone mode (1)\n"
    "  --cycles K                insertions per standalone session, 0 for no limit (0)\n"
    "  --fail-cycle [U:]C:CODE   standalone cycle C ends with failure CODE (on unit U only)\n"
    "  --silent K                unit K never answers\n"
    "  --silent-after K:N        unit K answers N requests, then nothing\n"
    "  --bad-check K             unit K's replies carry a wrong check word\n"
    "  --garbage K               noise between unit K's frames, frames split at random points\n"
    "  --status K:CMD[/SUB]:CODE unit K answers command CMD (sub-command SUB) with status CODE\n"
    "  --protected K             unit K's chips arrive read-protected\n"
    "  --not-blank K             unit K's chips arrive with data in the flash\n"
    "  --verify-corrupt K:ADDR   the programmed byte at chip address ADDR of unit K reads back wrong\n"
    "  --hangup-after K:N        unit K answers N requests, then is unplugged\n"
    "  --babble K                unit K answers every request with endless bytes and no frame end\n"
    "  --short-reads K[:N]       unit K's data replies carry only their first N bytes (16)\n"
    "  --flood-records K         unit K sends completion records as fast as the line allows when on its own\n"
    "  --flood-records-always K  the same from its first answered request on, on its own or not\n"
    "  --lie-length K:N          unit K's replies (status: one byte; data) carry a length field of N\n"
    "  --late-failure K:CODE     unit K answers the last request of a piece of work, then 2 ms later sends CODE\n"
    "  --double-replies K        unit K sends every reply twice\n"
    "  --surplus-replies K       unit K sends a status reply (OK) nobody asked for every 5 ms\n"
    "  --flood-status K          unit K sends status replies (OK) as fast as the line allows, always\n"
    "  --wire-speed              every byte costs 11 us in either direction (1,000,000 baud, 8N2)\n"
    "  --log FILE                one JSON line per request received\n"
    "  --trace FILE              every frame received and sent, as tarvelctl --trace writes it\n"
    "  --stats FILE              at exit, the bytes each unit received and sent and the restarts it took, as JSON\n"
    "  --plug-control            read \"unplug K\" and \"plug K\" lines on stdin: unit K's cable pulled (its\n"
    "                            terminal closes) or plugged in again (on a new terminal); each answered on\n"
    "                            stdout: {\"unplugged\": K} or {\"plugged\": K, \"port\": DEVICE}\n";

namespace {

// Splits at every sep and keeps empty pieces: "1::2" gives "1", "", "2". Text with no sep gives
// one part, so the result always has at least one element.
std::vector<std::string_view> Split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    const size_t at = text.find(sep);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

// Accepts only a non-negative integer no larger than max. Both a failed conversion and an
// out-of-range value become a UsageError naming the option. The range is checked in 64 bits before
// the cast, so "4294967296" is refused instead of wrapping to 0.
uint32_t Number(std::string_view text, const std::string& option, uint32_t max = 0xFFFFFFFFu) {
  int64_t v = 0;
  try {
    v = StrToInt(text);
  } catch (const ConversionError&) {
    throw UsageError(option + ": '" + std::string(text) + "' is not a number");
  }
  if (v < 0 || static_cast<uint64_t>(v) > max) {
    throw UsageError(option + ": " + std::string(text) + " is out of range");
  }
  return static_cast<uint32_t>(v);
}


// A command may be given by a name CommandByName knows or as a number from 0 to 255; the name is
// tried first.
uint8_t CommandCode(std::string_view text, const std::string& option) {
  if (const auto code = CommandByName(text)) return *code;
  return static_cast<uint8_t>(Number(text, option, 0xFF));
}

}  // namespace

namespace {

// Empty text is not all digits, so ":X" is read as a bare value, not as a unit prefix.
bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

// insertEveryMs, cycles and wireSpeed are not per-unit options; after parsing they are copied into
// every unit, and a repeated option keeps its last value.
SimOptions ParseSimArguments(const std::vector<std::string>& args) {
  SimOptions o;
  bool wireSpeed = false;
  uint32_t insertEveryMs = 1000;
  uint32_t cycles = 0;
  // Per-unit settings are applied once the unit count is known.
  std::vector<std::function<void(std::vector<UnitSettings>&)>> perUnit;

  // Maps a 1-based unit number up to kMaxSimUnits to a 0-based index, and refuses "0". Whether
  // that unit exists is checked only when the queued closure runs.
  auto unitIndex = [&](std::string_view text, const std::string& option) {
    const uint32_t k = Number(text, option, kMaxSimUnits);
    if (k < 1) throw UsageError(option + ": units are numbered from 1");
    return static_cast<size_t>(k - 1);
  };
  // "K:VALUE" names one unit; a bare VALUE applies to all.
  auto forUnits = [&](std::string_view text, const std::string& option,
                      std::function<void(UnitSettings&, std::string_view)> apply) {
    // Text before the first colon counts as a unit only when it is all digits. "3:Tarvel200XXX"
    // sets unit 3, while "V1:10" goes to every unit whole. A value such as "2:x" cannot be given
    // to all units, because it is read as unit 2 with "x".
    const size_t colon = text.find(':');
    if (colon != std::string_view::npos && AllDigits(text.substr(0, colon))) {
      const size_t k = unitIndex(text.substr(0, colon), option);
      // The closure keeps its own copy of the value, since it runs only after every argument is
      // read.
      const std::string value(text.substr(colon + 1));
      perUnit.push_back([=](std::vector<UnitSettings>& u) {
        // This is the first point where the unit count is known, so --model 4:X with --units 3
        // fails here.
        if (k >= u.size()) throw UsageError(option + ": there is no unit " + std::to_string(k + 1));
        apply(u[k], value);
      });
    } else {
      const std::string value(text);
      perUnit.push_back([=](std::vector<UnitSettings>& u) {
        for (auto& s : u) apply(s, value);
      });
    }
  };
  // "K", "K:N" or "K:A:B" for one unit; `form` says which.
  auto oneUnit = [&](std::string_view text, const std::string& option, std::string_view form,
                     std::function<void(UnitSettings&, const std::vector<std::string_view>&)> apply) {
    // The count of colon-separated parts must match form: for "K:N", "2:5" passes, while "2" and
    // "2:5:7" fail. parts[0] is always the unit. The rest are copied into strings for the deferred
    // closure, which rebuilds views over them before calling apply.
    const std::vector<std::string_view> parts = Split(text, ':');
    if (parts.size() != Split(form, ':').size()) throw UsageError(option + ": expected " + std::string(form));
    const size_t k = unitIndex(parts[0], option);
    const std::vector<std::string> rest(parts.begin() + 1, parts.end());
    perUnit.push_back([=](std::vector<UnitSettings>& u) {
      if (k >= u.size()) throw UsageError(option + ": there is no unit " + std::to_string(k + 1));
      const std::vector<std::string_view> views(rest.begin(), rest.end());
      apply(u[k], views);
    });
  };

  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& opt = args[i];
    // Takes the next argument as this option's value and advances i so the loop skips it; an
    // option that comes last throws.
    auto value = [&]() -> std::string_view {
      if (i + 1 >= args.size()) throw UsageError(opt + " needs a value");
      return args[++i];
    };
    if (opt == "--units") {
      // Number caps the count at kMaxSimUnits and the check below refuses 0, giving 1 to 10 units.
      o.units = static_cast<int>(Number(value(), opt, kMaxSimUnits));
      if (o.units < 1) throw UsageError("--units: 1 to 10 units");
    } else if (opt == "--dir") {
      o.dir = std::string(value());
    } else if (opt == "--log") {
      o.logFile = std::string(value());
    } else if (opt == "--trace") {
      o.traceFile = std::string(value());
    } else if (opt == "--stats") {
      o.statsFile = std::string(value());
    } else if (opt == "--plug-control") {
      o.plugControl = true;
    } else if (opt == "--wire-speed") {
      wireSpeed = true;
    } else if (opt == "--model") {
      forUnits(value(), opt, [](UnitSettings& s, std::string_view v) { s.model = v; });
    } else if (opt == "--version") {
      // Without a value (last, or before the next option) it asks for the program's own version.
      if (i + 1 >= args.size() || args[i + 1].starts_with("--")) {
        // Parsing stops here, so --units and --dir are not required and any later arguments, even
        // unknown ones, go unchecked.
        o.printVersion = true;
        return o;
      }
      forUnits(value(), opt, [](UnitSettings& s, std::string_view v) { s.version = v; });
    } else if (opt == "--upgrade-to") {
      forUnits(value(), opt, [](UnitSettings& s, std::string_view v) { s.upgradeTo = v; });
    } else if (opt == "--insert-every") {
      const std::string text(value());
      double seconds = 0;
      size_t used = 0;
      try {
        // Text that std::stod cannot convert, or whose value a double cannot hold, sets used to 0
        // so the check below reports it. A used count short of the length rejects trailing text
        // such as "1s", and the negated comparison also rejects NaN. For example, "1.5" gives 1500
        // ms.
        seconds = std::stod(text, &used);
      } catch (const std::exception&) {
        used = 0;
      }
      if (used != text.size() || !(seconds >= 0.01) || seconds > 86400) {
        throw UsageError(opt + ": seconds from 0.01 to 86400");
      }
      insertEveryMs = static_cast<uint32_t>(std::lround(seconds * 1000));
    } else if (opt == "--cycles") {
      // 0 means no limit on insertions per session.
      cycles = Number(value(), opt);
    } else if (opt == "--fail-cycle") {
      // Two parts are C:CODE for every unit and three are U:C:CODE. The cycle and code are always
      // the last two parts, so "2:5:1" makes unit 2's fifth cycle fail with code 1. kStatusAck is
      // refused because it is the success code.
      const std::vector<std::string_view> parts = Split(value(), ':');
      if (parts.size() != 2 && parts.size() != 3) throw UsageError(opt + ": expected [U:]C:CODE");
      const uint32_t cycle = Number(parts[parts.size() - 2], opt);
      const uint8_t code = static_cast<uint8_t>(Number(parts.back(), opt, 0xFF));
      if (cycle < 1) throw UsageError(opt + ": cycles are numbered from 1");
      if (code == kStatusAck) throw UsageError(opt + ": 6 is the success code");
      if (parts.size() == 3) {
        // The unit part goes through oneUnit with form "U" to get the same range and existence
        // checks. failCycles is keyed by cycle, so a later --fail-cycle for the same cycle
        // replaces the code.
        oneUnit(parts[0], opt, "U", [=](UnitSettings& s, auto&) { s.failCycles[cycle] = code; });
      } else {
        perUnit.push_back([=](std::vector<UnitSettings>& u) {
          for (auto& s : u) s.failCycles[cycle] = code;
        });
      }
    } else if (opt == "--silent") {
      oneUnit(value(), opt, "K", [](UnitSettings& s, auto&) { s.silent = true; });
    } else if (opt == "--silent-after") {
      oneUnit(value(), opt, "K:N", [opt](UnitSettings& s, auto& r) { s.silentAfter = Number(r[0], opt); });
    } else if (opt == "--hangup-after") {
      oneUnit(value(), opt, "K:N", [opt](UnitSettings& s, auto& r) { s.hangupAfter = Number(r[0], opt); });
    } else if (opt == "--babble") {
      oneUnit(value(), opt, "K", [](UnitSettings& s, auto&) { s.babble = true; });
    } else if (opt == "--flood-records") {
      oneUnit(value(), opt, "K", [](UnitSettings& s, auto&) { s.floodRecords = true; });
    } else if (opt == "--flood-records-always") {
      // The always form also sets floodRecords, so it includes the standalone flooding too.
      oneUnit(value(), opt, "K", [](UnitSettings& s, auto&) { s.floodRecords = s.floodRecordsAlways = true; });
    } else if (opt == "--lie-length") {
      oneUnit(value(), opt, "K:N", [opt](UnitSettings& s, auto& r) {
        // N must fit the 16-bit length field, 0 to 65535.
        s.lieLength = static_cast<uint16_t>(Number(r[0], opt, 0xFFFF));
      });
    } else if (opt == "--late-failure") {
      oneUnit(value(), opt, "K:CODE", [opt](UnitSettings& s, auto& r) {
        s.lateFailure = static_cast<uint8_t>(Number(r[0], opt, 0xFF));
      });
    } else if (opt == "--double-replies") {
      oneUnit(value(), opt, "K", [](UnitSettings& s, auto&) { s.doubleReplies = true; });
    } else if (opt == "--surplus-replies") {
      oneUnit(value(), opt, "K", [](UnitSettings& s, auto&) { s.surplusReplies = true; });
    } else if (opt == "--flood-status") {
      oneUnit(value(), opt, "K", [](UnitSettings& s, auto&) { s.floodStatus = true; });
    } else if (opt == "--short-reads") {
      const std::string text(value());
      // A colon picks the form. "3" gives unit 3 kDefaultShortReadBytes (16), and "3:8" gives it
      // 8.
      const bool withCount = text.find(':') != std::string::npos;
      oneUnit(text, opt, withCount ? "K:N" : "K", [opt, withCount](UnitSettings& s, auto& r) {
        s.shortReads = withCount ? Number(r[0], opt) : kDefaultShortReadBytes;
      });
    } else if (opt == "--bad-check") {
      oneUnit(value(), opt, "K", [](UnitSettings& s, auto&) { s.badCheck = true; });
    } else if (opt == "--garbage") {
      oneUnit(value(), opt, "K", [](UnitSettings& s, auto&) { s.garbage = true; });
    } else if (opt == "--protected") {
      oneUnit(value(), opt, "K", [](UnitSettings& s, auto&) { s.protectedChip = true; });
    } else if (opt == "--not-blank") {
      oneUnit(value(), opt, "K", [](UnitSettings& s, auto&) { s.notBlank = true; });
    } else if (opt == "--verify-corrupt") {
      oneUnit(value(), opt, "K:ADDR",
              [opt](UnitSettings& s, auto& r) { s.verifyCorruptAddress = Number(r[0], opt); });
    } else if (opt == "--status") {
      // CMD may carry /SUB, as in "2:17/3:21": unit 2 answers command 17 with sub-command 3 with
      // status 21. The slash keeps the sub-command inside the middle colon part. More than one
      // slash is refused.
      oneUnit(value(), opt, "K:CMD:CODE", [opt](UnitSettings& s, auto& r) {
        StatusOverride so;
        const std::vector<std::string_view> cmd = Split(r[0], '/');
        if (cmd.size() > 2) throw UsageError(opt + ": expected K:CMD[/SUB]:CODE");
        so.command = CommandCode(cmd[0], opt);
        if (cmd.size() == 2) so.subCommand = static_cast<uint16_t>(Number(cmd[1], opt, 0xFFFF));
        so.code = static_cast<uint8_t>(Number(r[1], opt, 0xFF));
        s.statusOverrides.push_back(so);
      });
    } else if (opt == "--help" || opt == "-h") {
      // Help is reported as a UsageError with an empty reason.
      throw UsageError("");
    } else {
      throw UsageError("unknown option " + opt);
    }
  }
  // These checks run only after every argument, so the options may come in any order.
  if (o.units < 1) throw UsageError("--units N is required");
  if (o.dir.empty()) throw UsageError("--dir DIR is required");

  // Units are numbered 1 to N and given the global values before the queued settings run, so those
  // settings start from defaults.
  o.unit.resize(static_cast<size_t>(o.units));
  for (size_t k = 0; k < o.unit.size(); ++k) {
    o.unit[k].number = static_cast<int>(k + 1);
    o.unit[k].wireSpeed = wireSpeed;
    o.unit[k].insertEveryMs = insertEveryMs;
    o.unit[k].cycles = cycles;
  }
  // The closures run in command-line order. A unit number beyond --units throws here, after all
  // other arguments have been accepted.
  for (const auto& apply : perUnit) apply(o.unit);
  return o;
}

}  // namespace tarvel::unitsim
