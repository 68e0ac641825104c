// Telling the service manager (systemd) how a service is: the sd_notify protocol, a datagram of
// NAME=VALUE lines to the socket named in $NOTIFY_SOCKET. Without that variable (not started as a
// Type=notify service) every call does nothing.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace tarvel {

// Sends `state` ("READY=1", "STATUS=...", "WATCHDOG=1", "STOPPING=1", lines joined by \n). False when
// there is no manager to tell or the message could not be sent.
bool NotifyServiceManager(const std::string& state);

// How often the manager wants to hear WATCHDOG=1 ($WATCHDOG_USEC, for this process: $WATCHDOG_PID, when
// set, names it): half the manager's limit, so that one late tick is not a restart. None without a
// watchdog.
std::optional<std::chrono::milliseconds> WatchdogInterval();

}  // namespace tarvel
