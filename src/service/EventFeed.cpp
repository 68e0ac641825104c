/*
 * Holds published event texts in a bounded deque numbered from first_, so event n sits at index n
 * - first_. publish trims the oldest past capacity and wakes readers. next waits on the same
 * condition variable, then copies a window. stop lets readers drain what is held before their
 * batches carry the stop.
 */
#include "service/EventFeed.h"

#include <algorithm>

namespace tarvel {

uint64_t EventFeed::publish(std::string json) {
  uint64_t id = 0;
  {
    const std::lock_guard lock(mutex_);
    events_.push_back(std::move(json));
    if (events_.size() > capacity_) {
      events_.pop_front();
      ++first_;
    }
    // With nothing trimmed, first_ stays 1 and the third publish returns 1 + 3 - 1 = 3.
    id = first_ + events_.size() - 1;
  }
  changed_.notify_all();
  return id;
}

uint64_t EventFeed::lastId() const {
  const std::lock_guard lock(mutex_);
  return first_ + events_.size() - 1;
}

EventFeed::Batch EventFeed::next(uint64_t after, std::chrono::milliseconds limit, size_t max) const {
  std::unique_lock lock(mutex_);
  const auto last = [&] { return first_ + events_.size() - 1; };
  changed_.wait_for(lock, limit, [&] { return stopped_ || last() > after; });
  Batch batch;
  // A stopped feed still hands out what it holds: a reader learns of the stop once it has caught up.
  if (last() <= after) {
    batch.stopped = stopped_;
    return batch;
  }
  uint64_t from = after + 1;
  // Trimmed events become a count: after = 2 with first_ = 5 gives missed = 2, and copying starts
  // at 5.
  if (from < first_) {
    batch.missed = first_ - from;
    from = first_;
  }
  const uint64_t to = std::min(last(), from + max - 1);
  for (uint64_t id = from; id <= to; ++id) batch.events.emplace_back(id, events_[static_cast<size_t>(id - first_)]);
  return batch;
}

void EventFeed::stop() {
  {
    const std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  changed_.notify_all();
}

}  // namespace tarvel
