/*
 * Implements the sending side of the service manager's notify protocol with plain Unix sockets.
 * NotifyServiceManager() sends one datagram to the socket named in the environment.
 * WatchdogInterval() reads the watchdog variables through the strict decimal parser Number().
 */
#include "base/ServiceManager.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace tarvel {
namespace {

std::optional<unsigned long long> Number(const char* text) {
  // Null and empty both mean unset. from_chars then rejects signs, leading spaces and values
  // beyond unsigned long long, and the end check rejects trailing characters, so "30000000 " gives
  // none.
  if (!text || !*text) return std::nullopt;
  unsigned long long v = 0;
  const std::string_view s(text);
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

bool NotifyServiceManager(const std::string& state) {
  const char* path = std::getenv("NOTIFY_SOCKET");
  if (!path || !*path) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const size_t length = std::strlen(path);
  // "@name" is a socket of the abstract namespace; anything else a path. Either must fit.
  if ((path[0] != '/' && path[0] != '@') || length >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path, length);
  // The leading '@' becomes a NUL byte, which marks the abstract namespace; the length passed to
  // sendto counts only the name's bytes, with no terminating NUL.
  if (path[0] == '@') address.sun_path[0] = '\0';
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const socklen_t size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
  const ssize_t sent =
      ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&address), size);
  ::close(fd);
  // A failed or short send counts as not told.
  return sent == static_cast<ssize_t>(state.size());
}

std::optional<std::chrono::milliseconds> WatchdogInterval() {
  const auto usec = Number(std::getenv("WATCHDOG_USEC"));
  if (!usec || *usec == 0) return std::nullopt;
  // A watchdog meant for another process is ignored; an unset or unparsable $WATCHDOG_PID does not
  // rule this process out.
  if (const auto pid = Number(std::getenv("WATCHDOG_PID")); pid && *pid != static_cast<unsigned long long>(::getpid()))
    return std::nullopt;
  // Microseconds divided by 2000 is half the limit in milliseconds: 30,000,000 µs gives 15000 ms,
  // and a limit under 2000 µs is raised to 1 ms.
  return std::chrono::milliseconds(std::max<unsigned long long>(1, *usec / 2000));
}

}  // namespace tarvel
