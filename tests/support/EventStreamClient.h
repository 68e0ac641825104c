#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tarvel::testing {

// A client of a station's event stream (/api/events) on a thread of its own: every event it got, in order.
class EventStreamClient {
 public:
  EventStreamClient(std::string host, int port, std::string token, std::string lastEventId = "") {
    thread_ = std::thread([this, host, port, token, lastEventId] {
      httplib::Client c(host, port);
      c.set_read_timeout(30, 0);
      if (!token.empty()) c.set_bearer_token_auth(token.c_str());
      httplib::Headers headers;
      if (!lastEventId.empty()) headers.emplace("Last-Event-ID", lastEventId);
      std::string pending;
      c.Get("/api/events", headers, [&](const char* data, size_t n) {
        if (!connected_) {
          const std::lock_guard lock(mutex_);
          connected_ = true;
          changed_.notify_all();
        }
        pending.append(data, n);
        for (size_t end; (end = pending.find("\n\n")) != std::string::npos; pending.erase(0, end + 2)) {
          std::istringstream block(pending.substr(0, end));
          for (std::string line; std::getline(block, line);)
            if (line.starts_with("data: ")) {
              const std::lock_guard lock(mutex_);
              events_.push_back(nlohmann::json::parse(line.substr(6)));
            } else if (line.starts_with("id: ")) {
              const std::lock_guard lock(mutex_);
              ids_.push_back(std::stoull(line.substr(4)));
            }
          changed_.notify_all();
        }
        return !stop_;
      });
      const std::lock_guard lock(mutex_);
      ended_ = true;
      changed_.notify_all();
    });
    // Connected when the stream's opening comes: what happens from then on reaches this client.
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(30), [&] { return connected_ || ended_; });
  }
  ~EventStreamClient() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // Waits until `done` holds for the events so far (or `limit` passes); true when it held.
  bool waitFor(const std::function<bool(const std::vector<nlohmann::json>&)>& done, std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return done(events_) || ended_; }) && done(events_);
  }
  // The stream's opening came (a refused client never connects).
  bool connected() const { return connected_; }
  std::vector<nlohmann::json> events() {
    const std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<uint64_t> ids() {
    const std::lock_guard lock(mutex_);
    return ids_;
  }

 private:
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<nlohmann::json> events_;
  std::vector<uint64_t> ids_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> connected_{false};
  bool ended_ = false;
};

}  // namespace tarvel::testing
