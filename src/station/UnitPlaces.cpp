/*
 * Records where each unit is plugged in and matches ports that appear or go away to unit channels.
 * PlaceOfPort fills a UnitPlace from a listed port by resolving /dev/serial/by-id links under the
 * given roots. ChannelForDevice uses those places, or the configured port list, to pick a channel
 * for a new tty, and ChannelOfRemovedDevice finds the channel of one removed.
 */
#include "station/UnitPlaces.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace tarvel {

namespace fs = std::filesystem;

UnitPlace PlaceOfPort(const PortSearchPlaces& places, const std::string& port) {
  UnitPlace p;
  p.port = port;
  const fs::path path(port);
  const fs::path byIdDir = places.devRoot / "serial" / "by-id";
  std::error_code ec;
  std::string tty;
  if (path.parent_path() == byIdDir) {
    p.byId = path.filename().string();
    // A by-id entry is a link, and the tty is the last element of its target, e.g. ../../ttyUSB0
    // gives ttyUSB0; on error the name is empty and no USB serial is looked up.
    tty = fs::read_symlink(path, ec).filename().string();
  } else {
    tty = path.filename().string();
    // With the error_code overload a missing by-id directory ends the loop at once; the first
    // entry whose link target ends in the same tty names the place.
    for (const auto& e : fs::directory_iterator(byIdDir, ec)) {
      std::error_code linkError;
      if (fs::read_symlink(e.path(), linkError).filename() == tty && !linkError) {
        p.byId = e.path().filename().string();
        break;
      }
    }
  }
  if (!tty.empty()) p.usbSerial = UsbSerialOfTty(places.sysfsRoot, tty);
  return p;
}

bool SameDevice(const std::string& path, const std::string& node) {
  if (path == node) return true;
  struct stat a {}, b {};
  // Both must be character devices with the same device number, so a by-id link and its
  // /dev/ttyUSB0 match while two regular files never do.
  return ::stat(path.c_str(), &a) == 0 && ::stat(node.c_str(), &b) == 0 && S_ISCHR(a.st_mode) && S_ISCHR(b.st_mode) &&
         a.st_rdev == b.st_rdev;
}

int ChannelForDevice(const UnitPlaces& places, const TtyDevice& device, const std::vector<std::string>* listed,
                     const std::array<bool, kMaxUnits>& connected,
                     const std::function<bool(const std::string&, const std::string&)>& same) {
  if (listed) {
    for (size_t i = 0; i < listed->size() && i < places.size(); ++i) {
      const std::string& port = (*listed)[i];
      if (std::find(device.links.begin(), device.links.end(), port) != device.links.end() || same(port, device.node))
        return static_cast<int>(i);
    }
    return -1;
  }
  if (!IsUnitDriver(device.driver)) return -1;
  for (size_t i = 0; i < places.size(); ++i) {
    const UnitPlace& p = places[i];
    if ((!device.byId.empty() && p.byId == device.byId) || (!device.usbSerial.empty() && p.usbSerial == device.usbSerial))
      return static_cast<int>(i);
  }
  for (size_t i = 0; i < places.size(); ++i)
    if (places[i].empty()) return static_cast<int>(i);
  for (size_t i = 0; i < places.size(); ++i)
    if (!connected[i]) return static_cast<int>(i);
  return -1;
}

int ChannelOfRemovedDevice(const UnitPlaces& places, const TtyDevice& device) {
  for (size_t i = 0; i < places.size(); ++i)
    if (!places[i].empty() && (places[i].port == device.node || places[i].node == device.node)) return static_cast<int>(i);
  for (size_t i = 0; i < places.size(); ++i)
    if (!device.byId.empty() && places[i].byId == device.byId) return static_cast<int>(i);
  return -1;
}

}  // namespace tarvel
