// Where each unit is plugged in, so that a unit plugged in again comes back as the same unit: the port
// its channel was opened on, and what stays the same when the port's name does not (its name under
// /dev/serial/by-id, the serial number of its USB adapter).
#pragma once

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "link/DeviceWatch.h"
#include "link/PortDiscovery.h"

namespace tarvel {

struct UnitPlace {
  std::string port;       // the device path the channel opens
  std::string node;       // the device node the system gave it when it was plugged in, if it was
  std::string byId;       // its name under /dev/serial/by-id, or empty
  std::string usbSerial;  // the serial number of its USB device, or empty
  bool empty() const { return port.empty(); }
};

using UnitPlaces = std::array<UnitPlace, kMaxUnits>;

// The place of a port the search lists: a /dev/serial/by-id path names itself; a tty is looked up there.
UnitPlace PlaceOfPort(const PortSearchPlaces& places, const std::string& port);

// Whether a path names the device node: the same path, or a link to the same device (by-id names and
// other links udev or the user made).
bool SameDevice(const std::string& path, const std::string& node);

// The channel a port that appeared belongs on, or -1 when it is none of the units'. With ports named in
// ConfigKqn.ini (`listed`), only those are the units': the one that names the device (`same`, as
// SameDevice) or one of its links. Otherwise a tty of the units' drivers is: on the channel it had (same
// by-id name or USB serial number), else on the first channel never used, else on the first whose unit
// is not connected (`connected`), else none.
int ChannelForDevice(const UnitPlaces& places, const TtyDevice& device, const std::vector<std::string>* listed,
                     const std::array<bool, kMaxUnits>& connected,
                     const std::function<bool(const std::string&, const std::string&)>& same = SameDevice);

// The channel whose port went away: by its device path or node, else by its by-id name; -1 for none.
int ChannelOfRemovedDevice(const UnitPlaces& places, const TtyDevice& device);

}  // namespace tarvel
