/*
 * Reports tty devices appearing and vanishing: a background thread reads udev's netlink events for
 * the tty subsystem and hands each add or remove that has a device node to the handler, on that
 * thread, as a TtyDevice. DescribeTty builds that description: node, name, driver, links, the
 * by-id name and a USB serial number. The constructor sets up udev, the monitor and the stop
 * eventfd before starting the thread. The destructor signals the eventfd and joins the thread
 * before State frees the udev objects.
 */
#include "link/DeviceWatch.h"

#include <libudev.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <thread>

namespace tarvel {
namespace {

constexpr std::string_view kByIdDirectory = "/dev/serial/by-id/";

std::string Text(const char* s) { return s ? std::string(s) : std::string(); }

TtyDevice DescribeTty(udev_device* d) {
  TtyDevice t;
  t.node = Text(udev_device_get_devnode(d));
  t.name = Text(udev_device_get_sysname(d));
  // The tty device itself may have no driver, so the first ancestor that has one gives it.
  for (udev_device* p = d; p && t.driver.empty(); p = udev_device_get_parent(p)) t.driver = Text(udev_device_get_driver(p));
  udev_list_entry* link = nullptr;
  udev_list_entry_foreach(link, udev_device_get_devlinks_list_entry(d)) {
    const std::string_view path = udev_list_entry_get_name(link);
    t.links.emplace_back(path);
    // Only the first link under the by-id directory counts; byId keeps the part after the
    // directory.
    if (path.substr(0, kByIdDirectory.size()) == kByIdDirectory && t.byId.empty())
      t.byId = std::string(path.substr(kByIdDirectory.size()));
  }
  t.usbSerial = Text(udev_device_get_property_value(d, "ID_SERIAL_SHORT"));
  // Without the udev property, the serial attribute of the enclosing usb_device is used, if there
  // is one.
  if (t.usbSerial.empty())
    if (udev_device* usb = udev_device_get_parent_with_subsystem_devtype(d, "usb", "usb_device"))
      t.usbSerial = Text(udev_device_get_sysattr_value(usb, "serial"));
  return t;
}

}  // namespace

struct DeviceWatch::State {
  Handler handler;
  udev* context = nullptr;
  udev_monitor* monitor = nullptr;
  int stopEvent = -1;
  std::thread thread;

  ~State() {
    if (monitor) udev_monitor_unref(monitor);
    if (context) udev_unref(context);
    if (stopEvent >= 0) ::close(stopEvent);
  }

  void run() {
    pollfd fds[2] = {{stopEvent, POLLIN, 0}, {udev_monitor_get_fd(monitor), POLLIN, 0}};
    for (;;) {
      // Any poll error other than EINTR ends the thread without telling anyone.
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // The stop check comes first, so a stop wins over events still pending.
      if (fds[0].revents) return;
      if (!(fds[1].revents & POLLIN)) continue;
      udev_device* d = udev_monitor_receive_device(monitor);
      if (!d) continue;
      const std::string action = Text(udev_device_get_action(d));
      // Other actions, such as change, and devices without a node are dropped.
      if ((action == "add" || action == "remove") && udev_device_get_devnode(d)) {
        TtyEvent e;
        e.added = action == "add";
        e.device = DescribeTty(d);
        handler(e);
      }
      udev_device_unref(d);
    }
  }
};

DeviceWatch::DeviceWatch(Handler handler) : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.handler = std::move(handler);
  s.context = udev_new();
  if (!s.context) throw std::runtime_error("udev cannot be used");
  s.monitor = udev_monitor_new_from_netlink(s.context, "udev");
  if (!s.monitor) throw std::runtime_error(std::string("udev's device events cannot be read: ") + std::strerror(errno));
  if (udev_monitor_filter_add_match_subsystem_devtype(s.monitor, "tty", nullptr) < 0 ||
      udev_monitor_enable_receiving(s.monitor) < 0)
    throw std::runtime_error(std::string("udev's device events cannot be read: ") + std::strerror(errno));
  s.stopEvent = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (s.stopEvent < 0) throw std::runtime_error(std::string("no eventfd: ") + std::strerror(errno));
  // The reference to State stays valid because State lives on the heap and is freed only after the
  // join.
  s.thread = std::thread([&s] { s.run(); });
}

DeviceWatch::~DeviceWatch() {
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(state_->stopEvent, &one, sizeof one);
  if (state_->thread.joinable()) state_->thread.join();
}

}  // namespace tarvel
