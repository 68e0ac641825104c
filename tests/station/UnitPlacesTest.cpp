// Which channel a unit plugged in again takes, and what the station remembers of each unit's port.
#include <gtest/gtest.h>

#include <filesystem>

#include "station/UnitPlaces.h"
#include "support/TestFiles.h"

namespace tarvel {
namespace {

namespace fs = std::filesystem;

// Builds a tty as a scan would report it: its name is the last part of the node path, and a
// non-empty by-id name is also added as a /dev/serial/by-id link, so a port list that names that
// link matches the device.
TtyDevice Tty(std::string node, std::string driver, std::string byId, std::string serial,
              std::vector<std::string> links = {}) {
  TtyDevice d;
  d.node = std::move(node);
  d.name = fs::path(d.node).filename().string();
  d.driver = std::move(driver);
  d.byId = std::move(byId);
  d.usbSerial = std::move(serial);
  d.links = std::move(links);
  if (!d.byId.empty()) d.links.push_back("/dev/serial/by-id/" + d.byId);
  return d;
}

// Two paths name the same device only when their text is equal, so no listed name can lead to a
// different node.
bool NoOtherName(const std::string& a, const std::string& b) { return a == b; }

TEST(UnitPlaces, AUnitPluggedInTakesItsOwnChannelElseTheNextFreeOne) {
  UnitPlaces places{};
  places[0] = {"/dev/ttyUSB0", "", "usb-FTDI_A-if00-port0", "A"};
  places[1] = {"/dev/ttyUSB1", "", "", "B"};  // an adapter without a by-id name
  places[2] = {"/dev/ttyUSB2", "", "usb-FTDI_C-if00-port0", "C"};
  std::array<bool, kMaxUnits> connected{};
  connected[0] = connected[1] = connected[2] = true;
  // Channels 0 and 1 are connected and channel 2 is not; the checks after the table depend on that
  // gap.
  connected[2] = false;

  struct Case {
    const char* what;
    TtyDevice device;
    int channel;
  } cases[] = {
      {"same by-id name on another tty", Tty("/dev/ttyUSB7", "ftdi_sio", "usb-FTDI_A-if00-port0", ""), 0},
      {"same USB serial number", Tty("/dev/ttyUSB5", "ftdi_sio", "", "B"), 1},
      {"same adapter, by either", Tty("/dev/ttyUSB0", "cp210x", "usb-FTDI_C-if00-port0", "C"), 2},
      {"a new adapter: the first channel never used", Tty("/dev/ttyUSB3", "ftdi_sio", "usb-FTDI_D-if00-port0", "D"), 3},
      {"another driver's tty is none of the units'", Tty("/dev/ttyACM0", "cdc_acm", "usb-Modem-if00", "M"), -1},
      {"a tty without a driver", Tty("/dev/ttyS0", "", "", ""), -1},
  };
  // nullptr means there is no port list, so only the places and the driver decide. The third case
  // shows that the tty node alone does not win: /dev/ttyUSB0 is channel 0's node, but the device's
  // by-id name and serial belong to channel 2, so the answer is 2.
  for (const Case& c : cases) EXPECT_EQ(ChannelForDevice(places, c.device, nullptr, connected, NoOtherName), c.channel) << c.what;

  // Every channel used: a new adapter takes the first whose unit is not connected, or none.
  for (size_t i = 3; i < places.size(); ++i) places[i] = {"/dev/ttyUSB" + std::to_string(i + 10), "", "", "X" + std::to_string(i)};
  const TtyDevice stranger = Tty("/dev/ttyUSB30", "ftdi_sio", "usb-FTDI_Z-if00-port0", "Z");
  // Every place now holds a unit, so the stranger takes the first channel whose unit is not
  // connected, which is channel 2.
  EXPECT_EQ(ChannelForDevice(places, stranger, nullptr, connected, NoOtherName), 2);
  connected.fill(true);
  EXPECT_EQ(ChannelForDevice(places, stranger, nullptr, connected, NoOtherName), -1);
}

TEST(UnitPlaces, WithPortsListedOnlyTheListedOnesCountByTheirPlaceInTheList) {
  const UnitPlaces places{};
  const std::array<bool, kMaxUnits> connected{};
  const std::vector<std::string> listed = {"/dev/serial/by-id/usb-FTDI_A-if00-port0", "/dev/ttyUSB4", "/dev/tarvel/unit3"};
  // With a list, the channel is the entry's index. This device's by-id link equals the first
  // entry, so the answer is 0 even though every place is empty.
  EXPECT_EQ(ChannelForDevice(places, Tty("/dev/ttyUSB9", "ftdi_sio", "usb-FTDI_A-if00-port0", "A"), &listed, connected, NoOtherName), 0);
  EXPECT_EQ(ChannelForDevice(places, Tty("/dev/ttyUSB4", "ftdi_sio", "", ""), &listed, connected, NoOtherName), 1);
  // A link of a rule of the line's own, and a tty of another driver when the list names it.
  EXPECT_EQ(ChannelForDevice(places, Tty("/dev/ttyACM2", "cdc_acm", "", "", {"/dev/tarvel/unit3"}), &listed, connected, NoOtherName), 2);
  // Not listed: not a unit, whatever its driver.
  EXPECT_EQ(ChannelForDevice(places, Tty("/dev/ttyUSB0", "ftdi_sio", "usb-FTDI_B-if00-port0", "B"), &listed, connected, NoOtherName), -1);
  // A listed name that is a link to the device node the system gives.
  auto linkOf = [](const std::string& path, const std::string& node) { return path == "/dev/ttyUSB4" && node == "/dev/ttyUSB8"; };
  // linkOf says /dev/ttyUSB4 leads to /dev/ttyUSB8, so that node takes the second entry's channel,
  // 1.
  EXPECT_EQ(ChannelForDevice(places, Tty("/dev/ttyUSB8", "ftdi_sio", "", ""), &listed, connected, linkOf), 1);
}

TEST(UnitPlaces, ARemovedDeviceIsFoundByItsPortNodeOrByIdName) {
  UnitPlaces places{};
  places[0] = {"/dev/serial/by-id/usb-FTDI_A-if00-port0", "/dev/ttyUSB3", "usb-FTDI_A-if00-port0", "A"};
  places[1] = {"/dev/ttyUSB1", "", "", "B"};
  // /dev/ttyUSB3 matches channel 0's second field; the next call matches channel 1's first field,
  // /dev/ttyUSB1.
  EXPECT_EQ(ChannelOfRemovedDevice(places, Tty("/dev/ttyUSB3", "ftdi_sio", "", "")), 0);
  EXPECT_EQ(ChannelOfRemovedDevice(places, Tty("/dev/ttyUSB1", "ftdi_sio", "", "")), 1);
  EXPECT_EQ(ChannelOfRemovedDevice(places, Tty("/dev/ttyUSB9", "ftdi_sio", "usb-FTDI_A-if00-port0", "")), 0);
  // A USB serial number alone does not find a removed device: B belongs to channel 1, yet the
  // answer is -1.
  EXPECT_EQ(ChannelOfRemovedDevice(places, Tty("/dev/ttyUSB9", "ftdi_sio", "", "B")), -1);
}

TEST(UnitPlaces, APortsPlaceIsReadFromItsByIdLinkAndItsUsbDevice) {
  testing::TempDir root;
  const fs::path dev = root / "dev", sys = root / "sys";
  fs::create_directories(dev / "serial" / "by-id");
  // A sysfs tree: USB device 1-1 holds the serial file, its interface 1-1:1.0 holds the tty, and
  // the class entry's device link points into the interface.
  fs::create_directories(sys / "devices" / "usb1" / "1-1" / "1-1:1.0" / "ttyUSB0");
  fs::create_directories(sys / "class" / "tty" / "ttyUSB0");
  testing::WriteText(sys / "devices" / "usb1" / "1-1" / "serial", "A5XK3RJT\n");
  fs::create_directory_symlink(sys / "devices" / "usb1" / "1-1" / "1-1:1.0" / "ttyUSB0", sys / "class" / "tty" / "ttyUSB0" / "device");
  testing::WriteText(dev / "ttyUSB0", "");
  // The link is relative: from dev/serial/by-id, ../../ttyUSB0 resolves to dev/ttyUSB0.
  fs::create_symlink("../../ttyUSB0", dev / "serial" / "by-id" / "usb-FTDI_FT232R_A5XK3RJT-if00-port0");
  PortSearchPlaces where;
  where.devRoot = dev;
  where.sysfsRoot = sys;

  // Starting from the node, the by-id name is the link that resolves to it, and the serial is read
  // from the USB device above the tty's interface.
  const UnitPlace byTty = PlaceOfPort(where, (dev / "ttyUSB0").string());
  EXPECT_EQ(byTty.byId, "usb-FTDI_FT232R_A5XK3RJT-if00-port0");
  EXPECT_EQ(byTty.usbSerial, "A5XK3RJT");
  const UnitPlace byName = PlaceOfPort(where, (dev / "serial" / "by-id" / "usb-FTDI_FT232R_A5XK3RJT-if00-port0").string());
  EXPECT_EQ(byName.byId, "usb-FTDI_FT232R_A5XK3RJT-if00-port0");
  EXPECT_EQ(byName.usbSerial, "A5XK3RJT");
  // A path with no by-id link and no sysfs entry leaves both fields empty.
  const UnitPlace pty = PlaceOfPort(where, "/dev/pts/7");
  EXPECT_EQ(pty.byId, "");
  EXPECT_EQ(pty.usbSerial, "");
}

}  // namespace
}  // namespace tarvel
