/*
 * Checks two ways of finding the units' serial ports: parsing settings text with a [Connection]
 * section, and scanning a fake sysfs tree and dev directory built under the temporary directory.
 * SearchPorts reads the settings file from the program directory when one is present. Otherwise it
 * scans, keeping ttys with a unit driver whose node exists and is not locked. ListPortCandidates
 * describes each port with its driver, by-id name, USB serial number and any fault.
 * ConnectionSettingsText turns candidates back into settings text that ReadConnectionSettings
 * reads in the same order.
 */
#include "link/PortDiscovery.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <fstream>
#include <optional>

#include "base/Errors.h"
#include "base/Files.h"

namespace tarvel {
namespace {

namespace fs = std::filesystem;
using Ports = std::vector<std::string>;

TEST(ConnectionSettings, ListsDevLinesInFileOrder) {
  struct Case {
    const char* what;
    std::string text;
    Ports ports;
  };
  // The header is seen only from the second line on and must match exactly. After it, every later
  // line is read, even under another section, and DEV keys match in any case. A value without a
  // slash is a name under /dev, with blanks around it dropped.
  const Case cases[] = {
      {"CR LF, TOTDEV does not decide the count, bare names are in /dev",
       "; units\r\n[Connection]\r\nTOTDEV=4\r\nDEV1=/dev/ttyUSB0\r\ndev2=ttyUSB1\r\n",
       {"/dev/ttyUSB0", "/dev/ttyUSB1"}},
      {"LF, lines before the header and later sections",
       "x\nDEV1=/dev/early\n[Connection]\nDEV2=/dev/a\n[Other]\nDEV3=/dev/b",
       {"/dev/a", "/dev/b"}},
      {"header on the first line is not seen", "[Connection]\nDEV1=/dev/a\n", {}},
      {"a file of one line, the header", "[Connection]\n", {}},
      {"no header", "x\nDEV1=/dev/a\n", {}},
      {"empty file", "", {}},
      {"the header is compared exactly", "x\n[connection]\nDEV1=/dev/a\n", {}},
      {"paths verbatim, blanks around them dropped",
       "x\n[Connection]\nDev1 = /dev/serial/by-id/usb-FTDI_Ab-if00 \n",
       {"/dev/serial/by-id/usb-FTDI_Ab-if00"}},
      {"lines without a unit 1..10, '=' or port are ignored",
       "x\n[Connection]\nDEV0=/dev/z\nDEV11=/dev/y\nDEVICE=/dev/x\nDEV4\nDEV5=\nDEV6=/dev/ok\nCOM=/dev/w\n",
       {"/dev/ok"}},
  };
  for (const auto& c : cases) {
    const PortSearchResult r = ReadConnectionSettings(c.text);
    EXPECT_EQ(r.ports, c.ports) << c.what;
    EXPECT_EQ(r.unitCount, c.ports.size()) << c.what;
    // unitCount equals the number of ports here, whatever TOTDEV says, and shownText is the last
    // port, or kNoPortText when there are none.
    EXPECT_EQ(r.shownText, c.ports.empty() ? std::string(kNoPortText) : c.ports.back()) << c.what;
  }
}

TEST(ConnectionSettings, DevNumbersSetTheChannelsCommName) {
  // The second argument replaces /dev as the root for bare names, while a full path is kept as
  // given.
  const auto r = ReadConnectionSettings("x\n[Connection]\nDEV10=/dev/ttyUSB12\ndev3=ttyUSB7\n", "/devroot");
  EXPECT_EQ(r.ports, (Ports{"/dev/ttyUSB12", "/devroot/ttyUSB7"}));
  // commNames is indexed by DEV number minus one, so DEV10 fills index 9 and DEV3 fills index 2;
  // unused channels stay empty.
  EXPECT_EQ(r.commNames[9], "/dev/ttyUSB12");
  EXPECT_EQ(r.commNames[2], "/devroot/ttyUSB7");
  EXPECT_FALSE(r.commNames[0]);

  // Twelve lines: all listed, ten units; a repeated number sets that channel again.
  std::string text = "x\n[Connection]\n";
  // i up to 10 gives DEV1 to DEV10, then ports p11 and p12 reuse DEV1 and DEV2.
  for (int i = 1; i <= 12; ++i)
    text += "DEV" + std::to_string(i <= 10 ? i : i - 10) + "=/dev/p" + std::to_string(i) + "\n";
  const auto twelve = ReadConnectionSettings(text);
  EXPECT_EQ(twelve.ports.size(), 12u);
  // All twelve lines are listed as ports, but there are ten channels, and the reused ones hold the
  // later paths.
  EXPECT_EQ(twelve.unitCount, 10);
  EXPECT_EQ(twelve.commNames[0], "/dev/p11");
  EXPECT_EQ(twelve.commNames[1], "/dev/p12");
  EXPECT_EQ(twelve.shownText, "/dev/p12");
}

TEST(ConnectionSettings, TotdevMustBeAnInteger) {
  EXPECT_NO_THROW(ReadConnectionSettings("x\n[Connection]\nTOTDEV= 3 \n"));
  // A bad TOTDEV throws even with a DEV line after it. A TOTDEV line without '=' throws, whereas a
  // DEV line without '=' is ignored. The key matches in any case, and blanks around the number are
  // accepted.
  for (const char* bad : {"TOTDEV=abc", "TOTDEV=", "totdev=2x", "TOTDEV4"}) {
    EXPECT_THROW(ReadConnectionSettings(std::string("x\n[Connection]\n") + bad + "\nDEV1=/dev/a\n"),
                 ConversionError)
        << bad;
  }
  try {
    ReadConnectionSettings("x\n[Connection]\nTOTDEV=abc\n");
    FAIL();
  } catch (const ConversionError& e) {
    EXPECT_STREQ(e.what(), "'abc' is not a valid integer value");
  }
}

// A fake sysfs and /dev: ttys with their drivers, by-id links, device nodes as plain files.
class PortScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps the trees of test processes running at once apart, and remove_all
    // clears a leftover tree first.
    root_ = fs::temp_directory_path() / ("tarvel-ports-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    // The program, sysfs and dev roots are fake, but the fourth place is the real /proc, so a port
    // held by this process can name it as its holder.
    places_ = {root_ / "prog", root_ / "sys", root_ / "dev", "/proc"};
    fs::create_directories(places_.programDir);
    fs::create_directories(places_.devRoot / "serial" / "by-id");
    // The driver links made by AddTty point at these directories, so each must exist.
    for (const char* d : {"ftdi_sio", "cp210x", "serial8250", "cdc_acm", "port"}) {
      fs::create_directories(places_.sysfsRoot / "bus" / "usb-serial" / "drivers" / d);
    }
  }
  void TearDown() override {
    if (lockFd_ >= 0) ::close(lockFd_);
    fs::remove_all(root_);
  }
  // With a USB serial number the tty sits below its interface and USB device, as sysfs puts it.
  void AddTty(const std::string& name, const std::string& driver, bool node = true, const std::string& usbSerial = {}) {
    fs::path dev = places_.sysfsRoot / "devices" / name;
    // The serial file sits at the USB device level, two directories above the tty, which sits
    // under the device's interface directory.
    if (!usbSerial.empty()) {
      const fs::path usb = places_.sysfsRoot / "devices" / "usb1" / ("1-" + name);
      fs::create_directories(usb);
      std::ofstream(usb / "serial") << usbSerial << "\n";
      dev = usb / ("1-" + name + ":1.0") / name;
    }
    fs::create_directories(dev);
    fs::create_directory_symlink(places_.sysfsRoot / "bus" / "usb-serial" / "drivers" / driver,
                                 dev / "driver");
    fs::create_directories(places_.sysfsRoot / "class" / "tty" / name);
    fs::create_directory_symlink(dev, places_.sysfsRoot / "class" / "tty" / name / "device");
    if (node) std::ofstream(places_.devRoot / name) << "";
  }
  void AddById(const std::string& id, const std::string& name) {
    // The relative target ../../name resolves from serial/by-id to the tty's node in the fake dev
    // root.
    fs::create_symlink("../../" + name, places_.devRoot / "serial" / "by-id" / id);
  }
  std::string Dev(const std::string& name) { return (places_.devRoot / name).string(); }

  fs::path root_;
  PortSearchPlaces places_;
  // Holds the descriptor of an exclusive flock; TearDown closes it if a test did not.
  int lockFd_ = -1;
};

TEST_F(PortScanTest, ListsFreePortsOfTheUnitsDriversInAStableOrder) {
  AddTty("ttyUSB0", "ftdi_sio");
  AddTty("ttyUSB1", "cp210x");
  AddTty("ttyUSB10", "ftdi_sio");
  AddTty("ttyUSB9", "ftdi_sio");
  AddTty("ttyS0", "serial8250");
  AddTty("ttyACM0", "cdc_acm");
  AddTty("ttyUSB2", "ftdi_sio");         // held by another program
  AddTty("ttyUSB3", "ftdi_sio", false);  // no device node
  AddById("usb-Silicon_Labs_CP2102_A-if00-port0", "ttyUSB1");
  AddById("usb-FTDI_FT232R_B-if00-port0", "ttyUSB10");
  lockFd_ = ::open(Dev("ttyUSB2").c_str(), O_RDWR);
  // The exclusive lock makes ttyUSB2 busy, and the search leaves busy ports out.
  ASSERT_EQ(::flock(lockFd_, LOCK_EX), 0);

  const PortSearchResult r = SearchPorts(places_);
  // ttyS0 and ttyACM0 have other drivers, ttyUSB2 is locked and ttyUSB3 has no node, which leaves
  // four. The expected order puts the two ports with by-id links first, then ttyUSB0 and ttyUSB9.
  EXPECT_EQ(r.ports, (Ports{Dev("ttyUSB10"), Dev("ttyUSB1"), Dev("ttyUSB0"), Dev("ttyUSB9")}));
  EXPECT_EQ(r.unitCount, 4);
  EXPECT_EQ(r.shownText, Dev("ttyUSB9"));

  ::close(lockFd_);
  lockFd_ = -1;
  // With the lock released, five unit ports are listed; ttyUSB3, with no node, is still left out.
  EXPECT_EQ(ListUnitPorts(places_.sysfsRoot, places_.devRoot).size(), 5u);
}

TEST_F(PortScanTest, TheSettingsFileTakesPrecedenceAndNothingFoundIsSaid) {
  AddTty("ttyUSB0", "ftdi_sio");
  // The settings file wins even though ttyUSB0 could be scanned, and its bare name resolves
  // against the fake dev root.
  std::ofstream(places_.programDir / "ConfigKqn.ini") << "x\r\n[Connection]\r\nDEV1=ttyUSB7\r\n";
  EXPECT_EQ(SearchPorts(places_).ports, Ports{Dev("ttyUSB7")});

  fs::remove(places_.programDir / "ConfigKqn.ini");
  // A directory in the file's place gives a FileError, not a fall-back to the scan.
  fs::create_directory(places_.programDir / "ConfigKqn.ini");  // there, but unreadable
  EXPECT_THROW(SearchPorts(places_), FileError);

  fs::remove(places_.programDir / "ConfigKqn.ini");
  // Without a settings file or a sysfs tree, the scan finds nothing.
  fs::remove_all(places_.sysfsRoot);
  const PortSearchResult none = SearchPorts(places_);
  EXPECT_TRUE(none.ports.empty());
  EXPECT_EQ(none.unitCount, 0);
  EXPECT_EQ(none.shownText, "无可用的串口");
}

// What `tarvelctl ports` shows: every port but the board's UARTs, the units' first in the search's order,
// each with its driver, by-id name, USB serial number and whether it can be opened now (a held port names
// its holder: this test); and the settings file --write makes lists the units' ports by by-id path.
TEST_F(PortScanTest, CandidatesSayWhatEachPortIsAndTheSettingsFileListsTheUnitsByTheirById) {
  AddTty("ttyUSB0", "ftdi_sio", true, "A10K3ZQ");
  AddTty("ttyUSB1", "cp210x", true, "0001");
  AddTty("ttyUSB2", "ftdi_sio");         // held by this process
  AddTty("ttyUSB3", "ftdi_sio", false);  // no device node
  AddTty("ttyACM0", "cdc_acm", true, "XYZ");
  AddTty("ttyS0", "serial8250");
  AddTty("ttyS1", "port");
  AddById("usb-FTDI_FT232R_A10K3ZQ-if00-port0", "ttyUSB0");
  AddById("usb-Silicon_Labs_CP2102_0001-if00-port0", "ttyUSB1");
  lockFd_ = ::open(Dev("ttyUSB2").c_str(), O_RDWR);
  ASSERT_EQ(::flock(lockFd_, LOCK_EX), 0);

  // ttyS0 with serial8250 and ttyS1 with port are not listed at all. The unit-driver ports come
  // first, then ttyACM0 with unitDriver false.
  const std::vector<PortCandidate> ports = ListPortCandidates(places_);
  struct Row {
    std::string device, driver, byId, serial;
    bool unit;
    std::optional<PortFault> fault;
  };
  std::vector<Row> rows;
  // Copied into plain rows so each field is compared on its own under a trace naming the device.
  for (const PortCandidate& p : ports) rows.push_back({p.device, p.driver, p.byId, p.usbSerial, p.unitDriver, p.fault});
  const std::vector<Row> want = {
      {Dev("ttyUSB0"), "ftdi_sio", "usb-FTDI_FT232R_A10K3ZQ-if00-port0", "A10K3ZQ", true, std::nullopt},
      {Dev("ttyUSB1"), "cp210x", "usb-Silicon_Labs_CP2102_0001-if00-port0", "0001", true, std::nullopt},
      {Dev("ttyUSB2"), "ftdi_sio", "", "", true, PortFault::Busy},
      {Dev("ttyUSB3"), "ftdi_sio", "", "", true, PortFault::Missing},
      {Dev("ttyACM0"), "cdc_acm", "", "XYZ", false, std::nullopt},
  };
  ASSERT_EQ(rows.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].device);
    EXPECT_EQ(rows[i].device, want[i].device);
    EXPECT_EQ(rows[i].driver, want[i].driver);
    EXPECT_EQ(rows[i].byId, want[i].byId);
    EXPECT_EQ(rows[i].serial, want[i].serial);
    EXPECT_EQ(rows[i].unit, want[i].unit);
    EXPECT_EQ(rows[i].fault, want[i].fault);
  }
  // The busy port lists its holders, and the single entry starts with this process's id and a
  // space.
  ASSERT_EQ(ports[2].holders.size(), 1u);
  EXPECT_TRUE(ports[2].holders[0].starts_with(std::to_string(::getpid()) + " ")) << ports[2].holders[0];

  // The first four candidates are the unit ports, the busy and the missing ones included.
  std::vector<PortCandidate> units(ports.begin(), ports.begin() + 4);
  // TOTDEV is the number of entries, DEV numbers follow list order, and lines end in CR LF. A port
  // with a by-id name is written by that path under the dev root, the rest by device path. The
  // leading comment line matters, since a header on the first line is not seen.
  EXPECT_EQ(ConnectionSettingsText(units, places_.devRoot),
            "; The units' ports, written by tarvelctl ports --write: by-id names stay the same when a unit is "
            "plugged in again\r\n[Connection]\r\nTOTDEV=4\r\nDEV1=" +
                (places_.devRoot / "serial/by-id/usb-FTDI_FT232R_A10K3ZQ-if00-port0").string() + "\r\nDEV2=" +
                (places_.devRoot / "serial/by-id/usb-Silicon_Labs_CP2102_0001-if00-port0").string() + "\r\nDEV3=" +
                Dev("ttyUSB2") + "\r\nDEV4=" + Dev("ttyUSB3") + "\r\n");
  // What it writes is what the search reads back, in the same order.
  const PortSearchResult back = ReadConnectionSettings(ConnectionSettingsText(units, places_.devRoot));
  EXPECT_EQ(back.unitCount, 4);
  EXPECT_EQ(back.ports[1], (places_.devRoot / "serial/by-id/usb-Silicon_Labs_CP2102_0001-if00-port0").string());
}

}  // namespace
}  // namespace tarvel
