/*
 * Runs one simulated unit on the master side of a pseudo-terminal, in a thread of its own. Bytes
 * read from the master become arrivals stamped with the time they would finish crossing the wire,
 * and Run hands them to the unit when that time comes. Frames the unit sends come back through
 * SendFrame as time-stamped segments, which WriteDue writes out when they are due, paced to the
 * byte time when wire speed is on. One mutex covers the unit and the queues; Run holds it except
 * while it waits in ppoll, and Stop, Unplug and PlugIn wake it through an eventfd.
 */
#include "unitsim/UnitPort.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "link/FrameLayer.h"
#include "link/PosixSerial.h"

namespace tarvel::unitsim {
namespace {

// What a unit keeps for a host that does not read; beyond it, frames are lost as on an open line.
constexpr size_t kMaxQueuedBytes = 256 * 1024;
// With --wire-speed, bytes are handed over about once a millisecond, as a USB bridge does.
constexpr size_t kWireSlice = 91;
// Longer than the host's 3 ms read interval, so the pieces of a split frame arrive as separate chunks.
constexpr std::chrono::milliseconds kSplitPause{5};
// The most noise bytes put before one frame (1 to 24); SendFrame reserves this much room under
// kMaxQueuedBytes so a frame and its noise fit together.
constexpr size_t kMaxNoise = 24;
// Bytes written to the terminal take a moment to reach the slave's input queue.
constexpr std::chrono::milliseconds kSettleTime{20};
// A host that does not read is not waited for longer than this.
constexpr std::chrono::seconds kHangUpPatience{2};

// Reads errno as it is now, so it must be built before any call that could change errno.
std::runtime_error SystemError(const std::string& what) {
  return std::runtime_error(what + ": " + std::strerror(errno));
}

}  // namespace

// wireSpeed_ and garbage_ are read before settings is moved into unit_, and random_ is seeded from
// unit_.settings(), which relies on unit_ being declared before random_; unit 1 gives seed 48.
UnitPort::UnitPort(UnitSettings settings, CommandLog* log, WireTrace* trace)
    : wireSpeed_(settings.wireSpeed),
      garbage_(settings.garbage),
      unit_(std::move(settings), *this, log, trace),
      random_(static_cast<uint32_t>(unit_.settings().number) * 31u + 17u) {
  // Non-blocking, so Wake's write and Run's draining read never stall.
  stopEvent_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stopEvent_ < 0) throw SystemError("no eventfd");
  // The destructor does not run when the constructor throws, so the eventfd is closed here.
  try {
    OpenTerminal();
  } catch (...) {
    ::close(stopEvent_);
    throw;
  }
}

void UnitPort::OpenTerminal() {
  // Non-blocking, so ReadAvailable's loop ends on EAGAIN and a full terminal makes WriteDue return
  // instead of blocking the thread.
  master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (master_ < 0) throw SystemError("no pseudo-terminal");
  char name[128];
  if (::grantpt(master_) != 0 || ::unlockpt(master_) != 0 || ::ptsname_r(master_, name, sizeof name) != 0) {
    // The error is built before CloseTerminal, whose close calls could change errno.
    const auto e = SystemError("cannot set up a pseudo-terminal");
    CloseTerminal();
    throw e;
  }
  path_ = name;
  keeper_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (keeper_ < 0) {
    const auto e = SystemError("cannot open " + path_);
    CloseTerminal();
    throw e;
  }
  posix_serial::ApplyLineSettings(keeper_, posix_serial::LineSettings{});
}

UnitPort::~UnitPort() {
  // The thread is joined before the descriptors it polls are closed.
  Stop();
  CloseTerminal();
  ::close(stopEvent_);
}

void UnitPort::Start() {
  if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
}

void UnitPort::Stop() {
  // Returns at once if the thread was never started or has already been joined, so calling it
  // twice does no harm; stopping_ is set under the lock so Run sees it after reading the eventfd.
  if (!thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  Wake();
  thread_.join();
}

void UnitPort::Wake() {
  const uint64_t one = 1;
  // The eventfd adds up writes, so several wakes before Run reads collapse into one wake-up that
  // its single read clears.
  [[maybe_unused]] const ssize_t n = ::write(stopEvent_, &one, sizeof one);
}

void UnitPort::Unplug() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    CloseTerminal();
    // CloseTerminal has already dropped queued output and arrivals; clearing the flag keeps an old
    // hang-up from acting on the terminal PlugIn opens next.
    hangUpPending_ = false;
  }
  Wake();
}

std::string UnitPort::PlugIn() {
  std::string path;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A new terminal is opened only when there is none; otherwise the current path is returned
    // unchanged.
    if (master_ < 0) {
      OpenTerminal();
      quietUntil_ = {};
      // quietUntil_ is reset so the new master is polled at once, and the unit drops any
      // half-received frame.
      unit_.PluggedIn();
    }
    path = path_;
  }
  Wake();
  return path;
}

void UnitPort::CloseTerminal() {
  for (int* fd : {&master_, &keeper_}) {
    // Each descriptor is set to -1 after closing, so repeated calls are harmless, and master_ < 0
    // is how SendFrame, WriteDue and Run tell that there is no terminal.
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
  tx_.clear();
  txQueued_ = 0;
  arrivals_.clear();
}

void UnitPort::SendFrame(std::span<const uint8_t> frame) {
  // Drops the whole frame rather than part of it; e.g. 262,000 bytes queued plus a 200-byte frame
  // plus 24 of noise exceeds 262,144, so the frame is lost.
  if (master_ < 0 || hangUpPending_ || txQueued_ + frame.size() + kMaxNoise > kMaxQueuedBytes) return;
  const auto now = Clock::now();
  auto queue = [&](std::span<const uint8_t> bytes, Clock::time_point notBefore) {
    tx_.push_back({std::vector<uint8_t>(bytes.begin(), bytes.end()), 0, notBefore});
    txQueued_ += bytes.size();
  };
  if (!garbage_) {
    queue(frame, now);
    return;
  }
  // Line noise between frames: anything but the END that would open a frame.
  std::vector<uint8_t> noise(1 + random_.byte() % kMaxNoise);
  for (auto& b : noise) {
    b = random_.byte();
    // Any END byte is replaced, so the noise can never open a frame.
    if (b == kSlipEnd) b = 0x3C;
  }
  queue(noise, now);
  // The frame in up to three pieces, each in a chunk of its own.
  std::vector<size_t> cuts;
  // From one to three pieces. Cut points fall in 1..size-1, frames of two bytes or fewer are never
  // cut, and duplicate cuts are skipped below; e.g. a 10-byte frame with cuts {4, 4, 10} goes out
  // as bytes 0..3 now and 4..9 five milliseconds later.
  const size_t pieces = 1 + random_.byte() % 3;
  for (size_t i = 1; i < pieces && frame.size() > 2; ++i)
    cuts.push_back(1 + random_.word16() % (frame.size() - 1));
  cuts.push_back(frame.size());
  std::sort(cuts.begin(), cuts.end());
  size_t from = 0;
  auto at = now;
  for (size_t cut : cuts) {
    if (cut <= from) continue;
    queue(frame.subspan(from, cut - from), at);
    from = cut;
    at += kSplitPause;
  }
}

void UnitPort::HangUp() {
  // Only marks the hang-up; Run closes the terminal once ReadyToHangUp agrees.
  hangUpPending_ = true;
}

bool UnitPort::WriteDue(Clock::time_point now) {
  while (!tx_.empty()) {
    Segment& s = tx_.front();
    if (s.notBefore > now) return false;
    size_t n = s.bytes.size() - s.sent;
    // A segment cannot start on the line before the previous bytes have finished crossing it.
    const auto lineStart = std::max(txLineFree_, s.notBefore);
    if (wireSpeed_) {
      if (now < lineStart + kByteTime) return false;
      // Only the bytes the line could have carried since lineStart are written: after 1 ms at 11
      // µs a byte, that is 90.
      n = std::min<size_t>(n, static_cast<size_t>((now - lineStart) / kByteTime));
    }
    const ssize_t w = ::write(master_, s.bytes.data() + s.sent, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return true;
      // Any other error drops every queued segment.
      tx_.clear();  // the terminal is gone
      txQueued_ = 0;
      return false;
    }
    const size_t written = static_cast<size_t>(w);
    traffic_.sent += written;
    lastWrite_ = now;
    if (wireSpeed_) txLineFree_ = lineStart + static_cast<int64_t>(written) * kByteTime;
    s.sent += written;
    txQueued_ -= written;
    if (s.sent == s.bytes.size()) {
      tx_.pop_front();
    } else if (written < n) {
      return true;
    }
  }
  return false;
}

bool UnitPort::ReadyToHangUp(Clock::time_point now) const {
  // Waits at least 20 ms after the last write, then hangs up once the slave's input queue is empty
  // (or FIONREAD fails), or once two seconds have passed since that write.
  if (!tx_.empty() || now < lastWrite_ + kSettleTime) return false;
  int pending = 0;
  return ::ioctl(keeper_, FIONREAD, &pending) != 0 || pending == 0 || now > lastWrite_ + kHangUpPatience;
}

void UnitPort::ReadAvailable(Clock::time_point now) {
  uint8_t buffer[16384];
  for (;;) {
    const ssize_t n = ::read(master_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    traffic_.received += static_cast<uint64_t>(n);
    Arrival a{std::vector<uint8_t>(buffer, buffer + n), now};
    if (wireSpeed_) {
      // With wire speed, a chunk arrives when its last byte would be through: 91 bytes read while
      // the line is idle arrive 1,001 µs later.
      rxLineFree_ = std::max(rxLineFree_, now) + n * kByteTime;
      a.at = rxLineFree_;
    }
    arrivals_.push_back(std::move(a));
  }
}

UnitPort::Clock::time_point UnitPort::NextWake(bool withOutput) const {
  auto wake = Clock::time_point::max();
  if (!arrivals_.empty()) wake = std::min(wake, arrivals_.front().at);
  if (const auto next = unit_.NextEvent()) wake = std::min(wake, *next);
  if (withOutput && !tx_.empty()) {
    const Segment& s = tx_.front();
    auto due = s.notBefore;
    if (wireSpeed_) {
      const size_t slice = std::min(kWireSlice, s.bytes.size() - s.sent);
      // With wire speed, the wake comes when one slice of up to 91 bytes (about 1 ms) can go, not
      // after every byte.
      due = std::max(txLineFree_, s.notBefore) + static_cast<int64_t>(slice) * kByteTime;
    }
    wake = std::min(wake, due);
  }
  return wake;
}

void UnitPort::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    const auto now = Clock::now();
    // Arrivals are handed over in order and stamped with the current time, not their own arrival
    // time.
    while (!arrivals_.empty() && arrivals_.front().at <= now) {
      const Arrival a = std::move(arrivals_.front());
      arrivals_.pop_front();
      unit_.Receive(a.bytes, now);
    }
    unit_.Poll(now);
    // full means the terminal refused bytes, so output is left to POLLOUT and not to a timer.
    const bool full = master_ >= 0 && WriteDue(now);
    if (hangUpPending_ && master_ >= 0 && ReadyToHangUp(now)) CloseTerminal();

    const bool quiet = now < quietUntil_;
    auto wake = NextWake(!full);
    if (quiet) wake = std::min(wake, quietUntil_);
    // A pending hang-up is checked again at least every 5 ms, as ReadyToHangUp depends on the
    // slave's queue and on elapsed time.
    if (hangUpPending_ && master_ >= 0) wake = std::min(wake, now + std::chrono::milliseconds(5));
    timespec timeout{};
    const bool timed = wake != Clock::time_point::max();
    if (timed) {
      const auto ns =
          std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(wake - now).count());
      // Split into seconds and nanoseconds for ppoll, with a wake already past clamped to zero.
      timeout = {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    }
    // A closed terminal (-1) is left out by poll.
    pollfd fds[2] = {{stopEvent_, POLLIN, 0},
                     {quiet ? -1 : master_, static_cast<short>(POLLIN | (full ? POLLOUT : 0)), 0}};
    lock.unlock();
    // The lock is released for the wait so Inspect, traffic, Unplug and PlugIn can run.
    const int r = ::ppoll(fds, 2, timed ? &timeout : nullptr, nullptr);
    lock.lock();
    // Any ppoll failure other than a signal ends the thread.
    if (r < 0 && errno != EINTR) return;
    if (fds[0].revents) {
      uint64_t wakes = 0;
      [[maybe_unused]] const ssize_t n = ::read(stopEvent_, &wakes, sizeof wakes);
      // A wake that is not a stop only makes the loop recompute with the new terminal state.
      if (stopping_) return;
      continue;
    }
    if (master_ < 0 || quiet) continue;
    if (fds[1].revents & POLLIN) ReadAvailable(Clock::now());
    // Without a slave descriptor a terminal reports a hang-up until one is opened; the unit keeps one,
    // so this is not expected, but it must not turn into a busy loop.
    if (fds[1].revents & (POLLHUP | POLLERR)) {
      // Stops polling the master for 10 ms.
      quietUntil_ = Clock::now() + std::chrono::milliseconds(10);
    }
  }
}

}  // namespace tarvel::unitsim
