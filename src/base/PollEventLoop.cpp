/*
 * Runs a single-threaded event loop that blocks in ppoll() on one eventfd, serving tasks posted
 * from any thread and repeating timers on the steady clock. post() and quit() write to the eventfd
 * through wake(). Each pass of run() waits until the earliest enabled timer is due, or does not
 * wait at all when a task is queued. It then drains the eventfd, runs the tasks queued at that
 * moment and fires the timers that are due. queue_ is guarded by mutex_, and quitRequested_ is
 * atomic so that quit() can come from another thread.
 */
#include "base/PollEventLoop.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace tarvel {

PollEventLoop::PollEventLoop() {
  // Non-blocking so that drainWakeups() can read until the counter is empty without stalling;
  // close-on-exec keeps the descriptor out of child processes.
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
}

PollEventLoop::~PollEventLoop() {
  ::close(wakeFd_);
}

void PollEventLoop::wake() {
  const uint64_t one = 1;
  // EAGAIN means the counter is saturated, which still wakes the loop.
  [[maybe_unused]] const ssize_t n = ::write(wakeFd_, &one, sizeof one);
}

void PollEventLoop::drainWakeups() {
  uint64_t count;
  // Each read returns the whole counter and resets it to zero, so one read normally empties it;
  // the loop ends at EAGAIN from the non-blocking descriptor.
  while (::read(wakeFd_, &count, sizeof count) > 0) {
  }
}

void PollEventLoop::post(Task task) {
  bool wasEmpty;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    wasEmpty = queue_.empty();
    queue_.push_back(std::move(task));
  }
  // The loop drains the eventfd before it takes tasks, so one wake-up per empty-to-non-empty change is
  // enough and busy senders do not pay a system call per post.
  if (wasEmpty) wake();
}

void PollEventLoop::quit() {
  // The flag is set before waking, so the woken loop sees it in its while condition or in the
  // checks between tasks and ticks.
  quitRequested_ = true;
  wake();
}

EventLoop::TimerId PollEventLoop::addTimer(std::chrono::milliseconds interval, Task onTick) {
  if (interval.count() <= 0) throw std::invalid_argument("timer interval must be positive");
  // The first tick is due one full interval from now; ids start at 1 and only grow, so a removed
  // id is not handed out again.
  const TimerId id = nextTimerId_++;
  timers_[id] = Timer{interval, Clock::now() + interval, true, std::move(onTick)};
  return id;
}

void PollEventLoop::setTimerEnabled(TimerId id, bool enabled) {
  auto it = timers_.find(id);
  if (it == timers_.end()) return;
  // Re-enabling a disabled timer restarts its grid from now instead of firing at once for the time
  // it was off; enabling a timer that is already enabled keeps its due time.
  if (enabled && !it->second.enabled) it->second.due = Clock::now() + it->second.interval;
  it->second.enabled = enabled;
}

bool PollEventLoop::timerEnabled(TimerId id) const {
  auto it = timers_.find(id);
  return it != timers_.end() && it->second.enabled;
}

void PollEventLoop::removeTimer(TimerId id) {
  timers_.erase(id);
}

PollEventLoop::Clock::time_point PollEventLoop::NextDue(Clock::time_point due, Clock::duration interval,
                                                        Clock::time_point now) {
  Clock::time_point next = due + interval;
  // Skips every missed grid point in one step: with due 100 ms, interval 10 ms and now 135 ms,
  // next is 110, then (135-110)/10+1 = 3 more intervals give 140.
  if (next <= now) next += ((now - next) / interval + 1) * interval;
  return next;
}

void PollEventLoop::runPostedTasks() {
  size_t count;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only the count is taken under this lock, and each task is popped under its own lock, so
    // other threads can keep posting while tasks run.
    count = queue_.size();
  }
  // Only the tasks present now: a task that keeps posting must not starve the timers.
  for (; count > 0 && !quitRequested_; --count) {
    Task task;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    runGuarded(task);
  }
}

void PollEventLoop::fireDueTimers() {
  const Clock::time_point now = Clock::now();
  // Collected first: a tick may add or remove timers.
  std::vector<std::pair<Clock::time_point, TimerId>> due;
  for (const auto& [id, t] : timers_) {
    if (t.enabled && t.due <= now) due.emplace_back(t.due, id);
  }
  // Sorted by due time and then by id, so overdue timers fire oldest first.
  std::sort(due.begin(), due.end());
  for (const auto& [when, id] : due) {
    if (quitRequested_) return;
    auto it = timers_.find(id);
    // Skips a timer that an earlier tick in this pass removed or disabled, or re-enabled, which a
    // changed due time shows.
    if (it == timers_.end() || !it->second.enabled || it->second.due != when) continue;
    // The due time moves on before the handler runs, and it is computed from this pass's single
    // now, so a slow handler does not shift the grid.
    it->second.due = NextDue(it->second.due, it->second.interval, now);
    Task tick = it->second.onTick;  // the handler may remove its own timer
    runGuarded(tick);
  }
}

int64_t PollEventLoop::nanosUntilNextTimer() const {
  bool any = false;
  Clock::time_point earliest;
  for (const auto& [id, t] : timers_) {
    if (t.enabled && (!any || t.due < earliest)) {
      earliest = t.due;
      any = true;
    }
  }
  if (!any) return -1;
  const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(earliest - Clock::now()).count();
  // An overdue timer gives 0, so ppoll() returns at once instead of blocking.
  return left < 0 ? 0 : left;
}

void PollEventLoop::run() {
  while (!quitRequested_) {
    const int64_t waitNs = [&] {
      std::lock_guard<std::mutex> lock(mutex_);
      // A queued task means no sleep at all; with no tasks and no enabled timer, -1 makes ppoll()
      // wait only for a wake-up.
      return queue_.empty() ? nanosUntilNextTimer() : 0;
    }();
    pollfd pfd{wakeFd_, POLLIN, 0};
    // For example, 1,500,000,000 ns becomes 1 s and 500,000,000 ns.
    timespec timeout{static_cast<time_t>(waitNs / 1000000000), static_cast<long>(waitNs % 1000000000)};
    const int r = ::ppoll(&pfd, 1, waitNs < 0 ? nullptr : &timeout, nullptr);
    // A signal that interrupts the wait is treated like a timeout.
    if (r < 0 && errno != EINTR) throw std::system_error(errno, std::generic_category(), "ppoll");
    drainWakeups();
    runPostedTasks();
    if (!quitRequested_) fireDueTimers();
  }
  // Cleared on return so that a quit() ends only the innermost run() and an outer run() continues;
  // a quit() made before run() is used up by skipping the loop.
  quitRequested_ = false;
}

}  // namespace tarvel
