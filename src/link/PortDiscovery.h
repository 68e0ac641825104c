// The list of serial ports to try, one per unit in channel order, and unitCount.
//
// With "ConfigKqn.ini" in the program directory the list comes from its [Connection] section:
//   DEVk=PORT   k = 1..10; PORT is a device path taken verbatim (a bare name such as ttyUSB0 is in /dev);
//               the line's order, not k, decides the channel; k names the channel whose CommName is set
//   TOTDEV=n    must be an integer, but unitCount is the number of DEV lines listed (at most 10)
// Keys are read case-insensitively; the first line is never examined; "[Connection]" is searched from the
// second line and compared exactly; later section headers do not end the section; other lines, and DEV
// lines without a unit number 1..10, a "=" or a port, are ignored.
//
// Without the file: the ttys whose driver is ftdi_sio or cp210x, each listed only if it can be opened
// exclusively now. Ports with a /dev/serial/by-id name come first, in the order of those names (stable
// across re-plugging); the rest follow in the natural order of their tty names.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "link/SerialPort.h"

namespace tarvel {

constexpr const char* kConnectionSettingsFile = "ConfigKqn.ini";
// ComboBoxCOM's text before any search, and after one that found nothing.
constexpr const char* kPortPromptText = "请选择通讯口......";
constexpr const char* kNoPortText = "无可用的串口";
constexpr int kMaxUnits = 10;

struct PortSearchResult {
  std::vector<std::string> ports;  // ComboBoxCOM's items, channel order; may be longer than unitCount
  uint8_t unitCount = 0;           // 0..10
  std::string shownText;           // ComboBoxCOM's text: the last item, or kNoPortText
  // The CommName each DEV line gives its channel (a repeated k: the later line wins).
  std::array<std::optional<std::string>, kMaxUnits> commNames;
};

struct PortSearchPlaces {
  std::filesystem::path programDir;
  std::filesystem::path sysfsRoot = "/sys";
  std::filesystem::path devRoot = "/dev";
  std::filesystem::path procRoot = "/proc";  // where the holders of a busy port are looked for
};

// The port search. Throws ConversionError for a TOTDEV value that is not an integer and FileError for a
// settings file that cannot be read; the search is then abandoned.
PortSearchResult SearchPorts(const PortSearchPlaces& places);

// Its two halves, for callers and tests that have the text or want the scan alone.
PortSearchResult ReadConnectionSettings(std::string_view text, const std::filesystem::path& devRoot = "/dev");
std::vector<std::string> ListUnitPorts(const std::filesystem::path& sysfsRoot,
                                       const std::filesystem::path& devRoot);

// A tty of this driver may be a unit's: the units' USB serial bridges (ftdi_sio, cp210x).
bool IsUnitDriver(const std::string& driver);

// The serial number of the USB device a tty (ttyUSB0) belongs to, as sysfs gives it; empty for a tty that
// is not on USB or whose device has none.
std::string UsbSerialOfTty(const std::filesystem::path& sysfsRoot, const std::string& ttyName);

// One serial port of this machine as `tarvelctl ports` shows it.
struct PortCandidate {
  std::string device;      // its path under /dev
  std::string driver;      // the kernel driver of its device (ftdi_sio, cp210x, cdc_acm, ...)
  std::string byId;        // its name under /dev/serial/by-id, or empty
  std::string usbSerial;   // the serial number of its USB device, or empty
  bool unitDriver = false;  // a driver of the units' bridges: the port search takes it
  std::optional<PortFault> fault;  // why it cannot be opened now; none: free
  std::string reason;              // the system's words for the fault
  std::vector<std::string> holders;  // "PID NAME" of the processes that have it open, as far as /proc shows
};

// Every tty with a device driver but the on-board UARTs (serial8250, port): the units' ports first, in the
// order the port search takes them, then the others in the natural order of their names. Each is tried
// with an exclusive open.
std::vector<PortCandidate> ListPortCandidates(const PortSearchPlaces& places);

// A ConnectionSettings file (ConfigKqn.ini, CR LF) that lists the units' ports in the order given, each by
// its /dev/serial/by-id path where it has one (which stays the same when a unit is plugged in again,
// where a ttyUSB number may not), at most ten.
std::string ConnectionSettingsText(const std::vector<PortCandidate>& ports, const std::filesystem::path& devRoot = "/dev");

}  // namespace tarvel
