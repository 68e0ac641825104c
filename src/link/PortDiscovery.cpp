/*
 * Finds the serial ports to try for the units, one per channel in order, either from the
 * [Connection] section of a settings file in the program directory or by scanning sysfs for ttys
 * of the units' USB bridge drivers. SearchPorts picks the source: ReadConnectionSettings parses
 * the file's text, and ListUnitPorts runs ScanTtys and keeps the ports ProbePort accepts.
 * ListPortCandidates uses the same scan to describe every port, adding a USB serial number, the
 * open fault and, for a busy port, the processes holding it. ConnectionSettingsText writes a file
 * that ReadConnectionSettings reads back. Finish derives unitCount and shownText from the port
 * list on both paths.
 */
#include "link/PortDiscovery.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <fstream>
#include <map>
#include <tuple>

#include "base/Errors.h"
#include "base/Files.h"
#include "base/Format.h"
#include "link/CommPort.h"

namespace tarvel {
namespace {

namespace fs = std::filesystem;

// Matched exactly against a whole line, with no trimming or case folding, so "[connection]" or a
// header followed by a space is not found.
constexpr std::string_view kSectionHeader = "[Connection]";

// Handles LF and CR LF. A final newline adds no empty line: "a\r\n\r\nb\n" gives "a", "", "b".
std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (eol == std::string_view::npos) break;
    text.remove_prefix(eol + 1);
  }
  return lines;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Only the line's characters are upper-cased, so key must already be upper case.
bool StartsWithNoCase(std::string_view line, std::string_view key) {
  if (line.size() < key.size()) return false;
  for (size_t i = 0; i < key.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(line[i])) != key[i]) return false;
  }
  return true;
}

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// Takes the whole trimmed text or throws: "12" gives 12, while "12x", "", "+" and out-of-range
// values all throw ConversionError.
int ParseInteger(std::string_view text) {
  const std::string_view t = Trim(text);
  const char* first = t.data();
  // std::from_chars rejects a leading '+', so it is skipped here. "+5" parses as 5, but "+-5"
  // still fails.
  if (!t.empty() && t.front() == '+') ++first;
  int value = 0;
  const auto [end, ec] = std::from_chars(first, t.data() + t.size(), value);
  if (t.empty() || ec != std::errc() || end != t.data() + t.size()) {
    throw ConversionError(Format("'%s' is not a valid integer value", t));
  }
  return value;
}

// A name containing '/' is kept as written. "ttyUSB0" with the root "/dev" becomes "/dev/ttyUSB0".
std::string PortPath(std::string_view port, const fs::path& devRoot) {
  if (port.find('/') != std::string_view::npos) return std::string(port);
  return (devRoot / port).string();
}

// unitCount is capped at kMaxUnits, so twelve ports give 10. shownText is the last port found.
void Finish(PortSearchResult& r) {
  r.unitCount = static_cast<uint8_t>(std::min<size_t>(r.ports.size(), kMaxUnits));
  r.shownText = r.ports.empty() ? kNoPortText : r.ports.back();
}

// "ttyUSB10" sorts after "ttyUSB9".
std::tuple<std::string, unsigned long, std::string> NaturalKey(const std::string& name) {
  // At most 9 trailing digits become the number, which keeps std::stoul in range. Equal keys such
  // as "ttyUSB01" and "ttyUSB1" are ordered by the full name in the third element.
  size_t digits = name.size();
  while (digits > 0 && IsDigit(name[digits - 1])) --digits;
  // A name with no trailing digits, or with more than nine, sorts as plain text under number 0.
  if (digits == name.size() || name.size() - digits > 9) return {name, 0, name};
  return {name.substr(0, digits), std::stoul(name.substr(digits)), name};
}

}  // namespace

PortSearchResult ReadConnectionSettings(std::string_view text, const fs::path& devRoot) {
  PortSearchResult r;
  const auto lines = SplitLines(text);
  // The first line is never the header, unless it is the only one.
  size_t i = lines.size() == 1 ? 0 : 1;
  while (i < lines.size() && lines[i] != kSectionHeader) ++i;
  // Starts just past the header. When no header is found, i equals the line count, so nothing is
  // read and the result is empty with kNoPortText shown.
  for (++i; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    const size_t eq = line.find('=');
    if (StartsWithNoCase(line, "TOTDEV")) {
      // Checked, though the count of DEV lines decides unitCount.
      ParseInteger(eq == std::string_view::npos ? line : line.substr(eq + 1));
    } else if (StartsWithNoCase(line, "DEV")) {
      // Skips "DEV=x", "DEVx=y" and any DEV line without an '='. The unit number must start right
      // after "DEV".
      if (line.size() < 4 || !IsDigit(line[3]) || eq == std::string_view::npos) continue;
      int unit = line[3] - '0';
      // At most two digits are read: "DEV10=a" gives 10, while "DEV11=a" gives 11 and is dropped
      // by the range check.
      if (line.size() > 4 && IsDigit(line[4])) unit = unit * 10 + (line[4] - '0');
      const std::string_view port = Trim(line.substr(eq + 1));
      if (unit < 1 || unit > kMaxUnits || port.empty()) continue;
      r.ports.push_back(PortPath(port, devRoot));
      // A repeated unit number appends a second port but overwrites the CommName, so the later
      // line wins there.
      r.commNames[unit - 1] = r.ports.back();
    }
  }
  Finish(r);
  return r;
}

bool IsUnitDriver(const std::string& driver) { return driver == "ftdi_sio" || driver == "cp210x"; }

namespace {

struct TtyEntry {
  std::string name, driver, byId;
};

// The ttys with a device driver, sorted: the units' drivers first (those with a by-id name in the order of
// those names, then the rest by name), then every other driver by name.
std::vector<TtyEntry> ScanTtys(const fs::path& sysfsRoot, const fs::path& devRoot) {
  std::error_code ec;
  std::map<std::string, std::string> byId;  // tty name -> its by-id name
  for (const auto& e : fs::directory_iterator(devRoot / "serial" / "by-id", ec)) {
    const fs::path target = fs::canonical(e.path(), ec);
    if (ec) continue;
    const std::string tty = target.filename().string();
    const std::string id = e.path().filename().string();
    auto [it, added] = byId.emplace(tty, id);
    // When several by-id links resolve to the same tty, the smallest name is kept, so the choice
    // does not depend on directory order.
    if (!added && id < it->second) it->second = id;
  }

  std::vector<TtyEntry> ttys;
  for (const auto& e : fs::directory_iterator(sysfsRoot / "class" / "tty", ec)) {
    std::error_code linkError;
    // Ttys with no device driver link, such as virtual consoles, are skipped.
    const fs::path driver = fs::canonical(e.path() / "device" / "driver", linkError);
    if (linkError) continue;
    TtyEntry t{e.path().filename().string(), driver.filename().string(), {}};
    if (auto it = byId.find(t.name); it != byId.end()) t.byId = it->second;
    ttys.push_back(std::move(t));
  }
  // Unit-driver ttys come first. Among them, those with a by-id name come first, ordered by that
  // name. Everything else sorts by NaturalKey.
  std::sort(ttys.begin(), ttys.end(), [](const TtyEntry& a, const TtyEntry& b) {
    const bool ua = IsUnitDriver(a.driver), ub = IsUnitDriver(b.driver);
    if (ua != ub) return ua;
    const bool ha = ua && !a.byId.empty(), hb = ub && !b.byId.empty();
    if (ha != hb) return ha;
    if (ha) return std::tie(a.byId, a.name) < std::tie(b.byId, b.name);
    return NaturalKey(a.name) < NaturalKey(b.name);
  });
  return ttys;
}

// The processes that have `device` open: "PID NAME" each, from the descriptors /proc lets us see.
std::vector<std::string> HoldersOf(const fs::path& device, const fs::path& procRoot) {
  std::vector<std::string> holders;
  std::error_code ec;
  for (const auto& process : fs::directory_iterator(procRoot, ec)) {
    const std::string pid = process.path().filename().string();
    // Only the numeric entries of /proc are processes. A process whose fd directory cannot be read
    // is passed over silently.
    if (pid.empty() || !std::all_of(pid.begin(), pid.end(), IsDigit)) continue;
    std::error_code fdError;
    for (const auto& fd : fs::directory_iterator(process.path() / "fd", fdError)) {
      std::error_code linkError;
      if (fs::read_symlink(fd.path(), linkError) != device || linkError) continue;
      std::ifstream comm(process.path() / "comm");
      std::string name;
      std::getline(comm, name);
      holders.push_back(name.empty() ? pid : pid + " " + name);
      // Stops at the first matching descriptor, so each process appears once however many times it
      // has the device open.
      break;
    }
  }
  std::sort(holders.begin(), holders.end(), [](const std::string& a, const std::string& b) {
    return NaturalKey(a) < NaturalKey(b);
  });
  return holders;
}

}  // namespace

std::string UsbSerialOfTty(const fs::path& sysfsRoot, const std::string& ttyName) {
  // Walk up from the tty's device to the USB device, which has the serial number.
  std::error_code ec;
  fs::path device = fs::canonical(sysfsRoot / "class" / "tty" / ttyName / "device", ec);
  // Climbs at most six levels from the canonical device directory, stopping at the root. The first
  // non-empty "serial" file found wins.
  for (int up = 0; !ec && up < 6 && device.has_relative_path(); ++up, device = device.parent_path()) {
    std::ifstream serial(device / "serial");
    std::string text;
    if (serial && std::getline(serial, text) && !text.empty()) return text;
  }
  return {};
}

std::vector<std::string> ListUnitPorts(const fs::path& sysfsRoot, const fs::path& devRoot) {
  std::vector<std::string> ports;
  for (const TtyEntry& t : ScanTtys(sysfsRoot, devRoot)) {
    if (!IsUnitDriver(t.driver)) continue;
    const std::string path = (devRoot / t.name).string();
    // Only ports that ProbePort accepts are listed.
    if (ProbePort(path)) ports.push_back(path);
  }
  return ports;
}

std::vector<PortCandidate> ListPortCandidates(const PortSearchPlaces& places) {
  std::vector<PortCandidate> list;
  for (const TtyEntry& t : ScanTtys(places.sysfsRoot, places.devRoot)) {
    // The board's UARTs: the kernel lists every one it could have, mostly without hardware behind them.
    if (t.driver == "serial8250" || t.driver == "port") continue;
    PortCandidate c;
    c.device = (places.devRoot / t.name).string();
    c.driver = t.driver;
    c.byId = t.byId;
    c.usbSerial = UsbSerialOfTty(places.sysfsRoot, t.name);
    c.unitDriver = IsUnitDriver(t.driver);
    // A port with no fault keeps fault empty, and reason and holders stay empty.
    if (auto fault = PortOpenFault(c.device)) {
      c.fault = fault->first;
      c.reason = fault->second;
      // Holders are looked up only for a busy port, because /proc is walked in full each time.
      if (c.fault == PortFault::Busy) c.holders = HoldersOf(c.device, places.procRoot);
    }
    list.push_back(std::move(c));
  }
  return list;
}

std::string ConnectionSettingsText(const std::vector<PortCandidate>& ports, const fs::path& devRoot) {
  std::vector<std::string> lines = {"; The units' ports, written by tarvelctl ports --write: by-id names stay the same when a unit is plugged in again",
                                    std::string(kSectionHeader)};
  std::vector<std::string> devs;
  for (const PortCandidate& p : ports) {
    // Every given port is written, whatever its driver, up to kMaxUnits. Each takes the next DEVk,
    // so the order given becomes the channel order.
    if (devs.size() == kMaxUnits) break;
    devs.push_back(p.byId.empty() ? p.device : (devRoot / "serial" / "by-id" / p.byId).string());
  }
  lines.push_back(Format("TOTDEV=%d", static_cast<int>(devs.size())));
  for (size_t i = 0; i < devs.size(); ++i) lines.push_back(Format("DEV%d=", static_cast<int>(i + 1)) + devs[i]);
  std::string text;
  // Every line ends in CR LF, including the last.
  for (const std::string& l : lines) text += l + "\r\n";
  return text;
}

PortSearchResult SearchPorts(const PortSearchPlaces& places) {
  const fs::path settings = places.programDir / kConnectionSettingsFile;
  std::error_code ec;
  // An error while checking for the file counts as absent, and the scan is used instead. Reading
  // the file can still throw.
  if (fs::exists(settings, ec)) {
    const auto bytes = ReadRegularFile(settings, kSettingsFileKind);
    return ReadConnectionSettings(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                                  places.devRoot);
  }
  PortSearchResult r;
  r.ports = ListUnitPorts(places.sysfsRoot, places.devRoot);
  Finish(r);
  return r;
}

}  // namespace tarvel
