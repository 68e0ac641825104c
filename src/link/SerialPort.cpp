/*
 * Carries a port's events from any thread to the owner's handlers on the event loop, and turns
 * open failures into panel text. Each post wraps its handler call in a task that holds only a weak
 * pointer to the port's Sink. The handler runs only if that Sink still exists, the session is live
 * and it matches the session the event was posted under. FakeSerialPort drives this path from test
 * calls: OpenPort begins a session, each later event posts under it, and ClosePort ends it.
 */
#include "link/SerialPort.h"

#include "base/Format.h"

namespace tarvel {

// The Sink holds the only back-pointer to the port; destroying the port destroys it, so every
// queued task's lock fails.
SerialPort::SerialPort(EventLoop& loop) : loop_(loop), sink_(std::make_shared<Sink>(Sink{this})) {}

SerialPort::~SerialPort() = default;

SerialPort::Session SerialPort::beginSession() {
  sessionLive_ = true;
  // The first open yields 1 and a reopen yields 2, so a task posted under 1 that runs after the
  // reopen is dropped.
  return ++session_;
}

void SerialPort::endSession() {
  sessionLive_ = false;
}

template <class F>
void SerialPort::postToLoop(Session s, F deliver) {
  // The weak pointer keeps a task that outlives the port from touching it.
  loop_.post([weak = std::weak_ptr<Sink>(sink_), s, deliver = std::move(deliver)]() mutable {
    const auto sink = weak.lock();
    if (!sink) return;
    SerialPort& port = *sink->port;
    if (!port.sessionLive_ || port.session_ != s) return;
    deliver(port);
  });
}

void SerialPort::postData(Session s, std::vector<uint8_t> bytes) {
  postToLoop(s, [bytes = std::move(bytes)](SerialPort& port) {
    if (port.onReceiveData_) port.onReceiveData_(bytes);
  });
}

void SerialPort::postLineError(Session s, uint32_t eventMask) {
  postToLoop(s, [eventMask](SerialPort& port) {
    if (port.onReceiveError_) port.onReceiveError_(eventMask);
  });
}

void SerialPort::postHangup(Session s) {
  postToLoop(s, [](SerialPort& port) {
    if (port.onRequestHangup_) port.onRequestHangup_();
  });
}

void SerialPort::postSendEmpty(Session s) {
  // The flag is atomic, so a sender thread sees the handler choice without a task being posted for
  // nothing.
  if (!sendEmptyWanted_) return;
  postToLoop(s, [](SerialPort& port) {
    if (port.onSendDataEmpty_) port.onSendDataEmpty_();
  });
}

std::string PortOpenFailureText(const ECommsError& e) {
  switch (e.fault()) {
    case PortFault::Missing:
      return Format(kPortMissingText, e.device());
    case PortFault::Busy:
      return Format(kPortBusyText, e.device());
    case PortFault::NoPermission:
      return Format(kPortNoPermissionText, e.device());
    case PortFault::NotSerial:
      return Format(kPortNotSerialText, e.device());
    case PortFault::AlreadyOpen:
    // Both fall through to the generic line, which shows the system's reason, or the exception's
    // text when that is empty.
    case PortFault::Other:
      break;
  }
  return Format(kPortOpenFailedText, e.device(), e.reason().empty() ? std::string(e.what()) : e.reason());
}

void FakeSerialPort::OpenPort() {
  // This check comes before openFails_, so a second open reports AlreadyOpen even while failure is
  // set.
  if (open_) throw ECommsError(kCommAlreadyOpen, PortFault::AlreadyOpen, CommName());
  if (openFails_) throw ECommsError(Format(kCommOpenFailed, CommName()), openFault_, CommName());
  open_ = true;
  ++openCount_;
  session_ = beginSession();
}

void FakeSerialPort::ClosePort() {
  if (!open_) return;
  open_ = false;
  endSession();
}

bool FakeSerialPort::SendBytes(std::span<const uint8_t> bytes) {
  if (!open_ || bytes.empty()) return false;
  sent_.emplace_back(bytes.begin(), bytes.end());
  postSendEmpty(session_);
  return true;
}

void FakeSerialPort::feed(std::span<const uint8_t> bytes) {
  if (open_ && !bytes.empty()) postData(session_, std::vector<uint8_t>(bytes.begin(), bytes.end()));
}

void FakeSerialPort::raiseLineError(uint32_t eventMask) {
  if (open_) postLineError(session_, eventMask);
}

void FakeSerialPort::requestHangup() {
  if (open_) postHangup(session_);
}

}  // namespace tarvel
