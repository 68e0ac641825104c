// The station's events for the clients of its event stream: the logic thread publishes each event once,
// as JSON text with a number of its own; every client reads from the feed at its own pace on its own
// thread. The feed holds the newest events only: a client that fell further behind learns how many it
// missed. Publishing never waits for a client.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace tarvel {

class EventFeed {
 public:
  explicit EventFeed(size_t capacity = 20000) : capacity_(capacity) {}

  // Adds an event; returns its number (1, 2, ...).
  uint64_t publish(std::string json);
  // The number of the newest event (0 before the first).
  uint64_t lastId() const;

  struct Batch {
    std::vector<std::pair<uint64_t, std::string>> events;  // in order
    uint64_t missed = 0;   // events after `after` that are no longer held
    bool stopped = false;  // the feed was stopped and the reader has every event: the client should end
  };
  // The events after `after` (at most `max`), waiting up to `limit` for one to come.
  Batch next(uint64_t after, std::chrono::milliseconds limit, size_t max = 512) const;

  // Wakes every reader; each ends once it has read what the feed holds.
  void stop();

 private:
  const size_t capacity_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::deque<std::string> events_;
  uint64_t first_ = 1;  // the number of events_.front()
  bool stopped_ = false;
};

}  // namespace tarvel
