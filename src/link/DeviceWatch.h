// The system's device events for serial ports: a tty appears when a unit is plugged in and goes when it
// is unplugged. Read from udev (after its rules ran, so the /dev/serial/by-id names are there) on a thread
// of its own; each event is handed to the caller on that thread, to be posted to the loop.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tarvel {

struct TtyDevice {
  std::string node;       // /dev/ttyUSB0
  std::string name;       // ttyUSB0
  std::string driver;     // the driver of the nearest device above the tty that has one (ftdi_sio, ...)
  std::vector<std::string> links;  // every other name udev gave it (by-id, by-path, a rule's own)
  std::string byId;       // its name under /dev/serial/by-id, or empty
  std::string usbSerial;  // the serial number of its USB device, or empty
};

struct TtyEvent {
  bool added = false;  // else removed
  TtyDevice device;
};

class DeviceWatch {
 public:
  using Handler = std::function<void(const TtyEvent&)>;
  // Starts watching. Throws std::runtime_error saying why when udev cannot be watched.
  explicit DeviceWatch(Handler handler);
  ~DeviceWatch();
  DeviceWatch(const DeviceWatch&) = delete;
  DeviceWatch& operator=(const DeviceWatch&) = delete;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace tarvel
