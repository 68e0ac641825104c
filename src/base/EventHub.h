// The subscribers of one source of events, called in the order they subscribed, on the thread that
// publishes (the loop thread).
#pragma once

#include <functional>
#include <utility>
#include <vector>

namespace tarvel {

template <class Event>
class EventHub {
 public:
  using Subscriber = std::function<void(const Event&)>;

  int subscribe(Subscriber s) {
    subscribers_.emplace_back(next_, std::move(s));
    return next_++;
  }
  void unsubscribe(int id) {
    std::erase_if(subscribers_, [id](const auto& p) { return p.first == id; });
  }
  void publish(const Event& e) const {
    // A subscriber may subscribe or unsubscribe others while it runs: call a copy.
    const auto subscribers = subscribers_;
    for (const auto& [id, s] : subscribers) s(e);
  }

 private:
  std::vector<std::pair<int, Subscriber>> subscribers_;
  int next_ = 1;
};

}  // namespace tarvel
