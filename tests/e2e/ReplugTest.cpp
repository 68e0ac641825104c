// Units unplugged and plugged in again while a station runs: the station sees the system's device events
// (udev, here a test bed of fake USB serial adapters made by umockdev) and takes each unit back as the
// same unit, with no search by hand. The units are simulated, each behind the device node of its fake
// adapter; pulling a unit's cable closes its terminal, as the kernel hangs up a USB port that goes.
//
// The program runs itself under umockdev-wrapper, which gives it and its children the test bed's /sys,
// /dev and device events.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <umockdev.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "support/ChildProcess.h"
#include "support/EventStreamClient.h"
#include "support/TestFiles.h"

namespace tarvel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using std::chrono::seconds;

// Fake USB serial adapters of the units' driver: a USB device with a serial number, its interface, the
// usb-serial port bound to ftdi_sio and its tty with a /dev/serial/by-id name (in its udev properties).
// The tty's device node is a link to the terminal of the simulated unit behind it; so is a link outside
// /dev, which the station is told to open (ConfigKqn.ini may name any link to a port): the test bed takes
// over the ioctls of whatever is opened under /dev, and the terminal's must reach the terminal.
class FakeAdapters {
 public:
  FakeAdapters() : bed_(umockdev_testbed_new()) {
    gchar* root = umockdev_testbed_get_root_dir(bed_);
    root_ = root;
    g_free(root);
    fs::create_directories(root_ / "dev");
    fs::create_directories(root_ / "sys" / "bus" / "usb-serial" / "drivers" / "ftdi_sio");
  }
  ~FakeAdapters() { g_object_unref(bed_); }
  FakeAdapters(const FakeAdapters&) = delete;
  FakeAdapters& operator=(const FakeAdapters&) = delete;

  static std::string byId(int unit) { return "usb-Sim_Unit_SIM" + std::to_string(unit) + "-if00-port0"; }
  static std::string byIdPath(int unit) { return "/dev/serial/by-id/" + byId(unit); }
  // The device node of ttyUSB<index>.
  std::string node(int index) const { return (nodes_ / ("ttyUSB" + std::to_string(index))).string(); }

  // Adapter `unit` (from 1) appears as ttyUSB<index> with `terminal` behind it; "add" is announced.
  void plug(int unit, int index, const std::string& terminal) {
    const std::string tty = "ttyUSB" + std::to_string(index);
    const std::string serial = "SIM" + std::to_string(unit);
    fs::remove(node(index));
    fs::create_symlink(terminal, node(index));
    fs::remove(root_ / "dev" / tty);
    fs::create_symlink(terminal, root_ / "dev" / tty);
    if (!devices_.contains(unit)) {
      const std::string usbName = "usb" + std::to_string(unit);
      gchar* usb = umockdev_testbed_add_device(bed_, "usb", usbName.c_str(), nullptr, "idVendor", "0403", "idProduct",
                                               "6001", "serial", serial.c_str(), nullptr, "DEVTYPE", "usb_device",
                                               "ID_SERIAL_SHORT", serial.c_str(), nullptr);
      gchar* intf = umockdev_testbed_add_device(bed_, "usb", (usbName + ":1.0").c_str(), usb, nullptr, "DEVTYPE",
                                                "usb_interface", nullptr);
      gchar* port = umockdev_testbed_add_device(bed_, "usb-serial", tty.c_str(), intf, nullptr, nullptr);
      umockdev_testbed_set_attribute_link(bed_, port, "driver", "../../../../bus/usb-serial/drivers/ftdi_sio");
      gchar* device = umockdev_testbed_add_device(bed_, "tty", tty.c_str(), port, nullptr, "DEVNAME",
                                                  ("/dev/" + tty).c_str(), "DEVLINKS", (byIdPath(unit) + " " + node(index)).c_str(),
                                                  "ID_SERIAL_SHORT", serial.c_str(), nullptr);
      devices_[unit] = {device, tty};
      for (gchar* p : {usb, intf, port, device}) g_free(p);
    }
    umockdev_testbed_uevent(bed_, devices_.at(unit).sysfs.c_str(), "add");
  }
  // The adapter goes: "remove" is announced and its device nodes are gone. (The test bed keeps the
  // device in /sys, for the unit to come back on the same adapter.)
  void unplug(int unit) {
    const Device& d = devices_.at(unit);
    umockdev_testbed_uevent(bed_, d.sysfs.c_str(), "remove");
    fs::remove(root_ / "dev" / d.tty);
    fs::remove(nodes_ / d.tty);
  }

 private:
  struct Device {
    std::string sysfs, tty;
  };
  UMockdevTestbed* bed_;
  fs::path root_;
  testing::TempDir nodeDir_;
  fs::path nodes_ = nodeDir_.path();
  std::map<int, Device> devices_;
};

// tarvel-unitsim with its units' cables in the test's hand (--plug-control).
class PluggableUnits {
 public:
  PluggableUnits(const fs::path& dir, int units, std::vector<std::string> options) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], STDIN_FILENO);
      ::dup2(out[1], STDOUT_FILENO);
      for (int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
      std::vector<std::string> args = {"--units", std::to_string(units), "--dir", dir.string(), "--plug-control"};
      args.insert(args.end(), options.begin(), options.end());
      testing::ExecProgram(TARVEL_UNITSIM_PATH, args);
    }
    ::close(in[0]);
    ::close(out[1]);
    control_ = in[1];
    replies_ = ::fdopen(out[0], "r");
    ports_ = reply().at("ports").get<std::vector<std::string>>();
  }
  ~PluggableUnits() {
    ::close(control_);
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    std::fclose(replies_);
  }
  const std::vector<std::string>& ports() const { return ports_; }
  void unplug(int unit) {
    say("unplug " + std::to_string(unit));
    EXPECT_EQ(reply().value("unplugged", 0), unit);
  }
  // The unit's new terminal.
  std::string plug(int unit) {
    say("plug " + std::to_string(unit));
    const json r = reply();
    EXPECT_EQ(r.value("plugged", 0), unit) << r.dump();
    return r.value("port", "");
  }

 private:
  void say(const std::string& line) {
    const std::string text = line + "\n";
    ASSERT_EQ(::write(control_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  // The simulator's next line; none when it has said nothing for 30 s.
  json reply() {
    pollfd p{::fileno(replies_), POLLIN, 0};
    if (::poll(&p, 1, 30000) != 1) return json();
    char* line = nullptr;
    size_t size = 0;
    const ssize_t n = ::getline(&line, &size, replies_);
    const std::string text = n > 0 ? std::string(line, static_cast<size_t>(n)) : std::string();
    std::free(line);
    return json::parse(text, nullptr, false);
  }
  pid_t pid_ = -1;
  int control_ = -1;
  FILE* replies_ = nullptr;
  std::vector<std::string> ports_;
};

// A tarvelctl serving the units on the ports ConfigKqn.ini lists.
class Station {
 public:
  explicit Station(const std::vector<std::string>& ports) {
    std::string settings = "the units' ports\r\n[Connection]\r\nTOTDEV=" + std::to_string(ports.size()) + "\r\n";
    for (size_t k = 0; k < ports.size(); ++k) settings += "DEV" + std::to_string(k + 1) + "=" + ports[k] + "\r\n";
    testing::WriteText(dir / "ConfigKqn.ini", settings);
    testing::WriteBytes(dir / "fw.bin", testing::PatternBytes(16384, 5));
    pid = ::fork();
    if (pid == 0) {
      testing::RedirectOutput((io / "out").string(), (io / "err").string());
      testing::ExecProgram(TARVELCTL_PATH, {"--json", "--dir", dir.path().string(), "select", "SC92F848x", "load",
                                            (dir / "fw.bin").string(), "find", "serve", "--listen", "127.0.0.1:0"});
    }
    const auto deadline = std::chrono::steady_clock::now() + seconds(60);
    while (port == 0 && std::chrono::steady_clock::now() < deadline && ::waitpid(pid, nullptr, WNOHANG) == 0) {
      std::istringstream out(testing::ReadText(io / "out"));
      for (std::string line; std::getline(out, line);) {
        const json j = json::parse(line, nullptr, false);
        if (j.is_object() && j.value("type", "") == "serving") {
          const std::string url = j["url"];
          port = std::stoi(url.substr(url.rfind(':') + 1));
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (port != 0) {
      token = testing::ReadText(dir / "station.token");
      token.pop_back();
    }
  }
  ~Station() { stop(); }
  // SIGTERM, and its end: the event stream ends with it.
  void stop() {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
  }
  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(30, 0);
    c.set_bearer_token_auth(token.c_str());
    return c;
  }
  json state() const {
    auto r = client().Get("/api/state");
    return r && r->status == 200 ? json::parse(r->body) : json();
  }
  bool command(const std::string& name) const {
    auto r = client().Post("/api/command", json{{"command", name}}.dump(), "application/json");
    EXPECT_TRUE(r && r->status / 100 == 2) << (r ? r->body : "no answer");
    return r && r->status / 100 == 2;
  }
  std::string err() const { return testing::ReadText(io / "err"); }

  testing::TempDir dir, io;
  pid_t pid = -1;
  int port = 0;
  std::string token;
};

bool Has(const std::vector<json>& events, size_t from, const std::function<bool(const json&)>& match) {
  for (size_t i = from; i < events.size(); ++i)
    if (match(events[i])) return true;
  return false;
}

TEST(Replug, AUnitUnpluggedInTheMiddleOfAnAutomaticSequenceComesBackAsItselfThreeTimes) {
  testing::TempDir simDir;
  FakeAdapters adapters;
  PluggableUnits units(simDir.path(), 2, {"--wire-speed"});
  adapters.plug(1, 0, units.ports()[0]);
  adapters.plug(2, 1, units.ports()[1]);
  Station station({adapters.node(0), adapters.node(1)});
  ASSERT_NE(station.port, 0) << station.err();
  testing::EventStreamClient stream("127.0.0.1", station.port, station.token);
  ASSERT_TRUE(stream.connected());
  auto connected = [&](int unit) {
    const json s = station.state();
    return s.is_object() && s["units"].size() >= static_cast<size_t>(unit) && s["units"][unit - 1]["connected"] == true &&
           s["busy"] == false;
  };
  for (int i = 0; i < 200 && !(connected(1) && connected(2)); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(connected(1) && connected(2)) << station.state().dump() << station.err();

  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const size_t from = stream.events().size();
    ASSERT_TRUE(station.command("auto"));
    ASSERT_TRUE(stream.waitFor([&](const std::vector<json>& e) {
      return Has(e, from, [](const json& j) { return j["type"] == "phase" && j["unit"] == 2 && j["phase"] == "program-flash"; });
    })) << station.err();
    units.unplug(2);
    adapters.unplug(2);
    ASSERT_TRUE(stream.waitFor([&](const std::vector<json>& e) {
      return Has(e, from, [](const json& j) { return j["type"] == "finished" && j["unit"] == 2 && j["status"] == 257; }) &&
             Has(e, from, [](const json& j) { return j["type"] == "lost" && j["unit"] == 2 && j["why"] == "unplugged"; }) &&
             Has(e, from, [](const json& j) { return j["type"] == "finished" && j["unit"] == 1; });
    })) << station.err();
    const size_t back = stream.events().size();
    adapters.plug(2, 1, units.plug(2));
    ASSERT_TRUE(stream.waitFor([&](const std::vector<json>& e) {
      return Has(e, back, [](const json& j) { return j["type"] == "found" && j["unit"] == 2; });
    })) << station.err();
    for (int i = 0; i < 200 && !(connected(1) && connected(2)); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));

    // The next automatic sequence programs it.
    const size_t next = stream.events().size();
    ASSERT_TRUE(station.command("auto"));
    ASSERT_TRUE(stream.waitFor([&](const std::vector<json>& e) {
      return Has(e, next, [](const json& j) { return j["type"] == "finished" && j["unit"] == 2; }) &&
             Has(e, next, [](const json& j) { return j["type"] == "finished" && j["unit"] == 1; });
    })) << station.err();
    const std::vector<json> events = stream.events();
    for (size_t i = next; i < events.size(); ++i)
      if (events[i]["type"] == "finished") {
        EXPECT_EQ(events[i]["result"], "ok") << events[i].dump();
      }
  }
  // Its counts were kept: three failed parts and three good ones, beside unit 1's six good ones.
  const json s = station.state();
  EXPECT_EQ(s["units"][1]["ng"], 3) << s.dump();
  EXPECT_EQ(s["units"][1]["ok"], 3) << s.dump();
  EXPECT_EQ(s["units"][0]["ok"], 6) << s.dump();
  station.stop();
}

}  // namespace
}  // namespace tarvel

// Runs the tests under umockdev-wrapper, which gives this program and its children the test bed.
int main(int argc, char** argv) {
  if (!std::getenv("TARVEL_UNDER_UMOCKDEV")) {
    ::setenv("TARVEL_UNDER_UMOCKDEV", "1", 1);
    // The sanitizers' runtime would refuse a preloaded library ahead of it.
    std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
    ::setenv("ASAN_OPTIONS", (asan.empty() ? "" : asan + ":") .append("verify_asan_link_order=0").c_str(), 1);
    std::vector<char*> args = {const_cast<char*>("umockdev-wrapper")};
    for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    ::execvp("umockdev-wrapper", args.data());
    std::fprintf(stderr, "umockdev-wrapper cannot be run: %s\n", std::strerror(errno));
    return 1;
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
