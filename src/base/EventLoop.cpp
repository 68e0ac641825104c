/*
 * Runs one task so that whatever it throws ends there, going to onError when set, else to stderr.
 */
#include "base/EventLoop.h"

#include <iostream>
#include <stdexcept>

namespace tarvel {

void EventLoop::runGuarded(const Task& task) {
  try {
    task();
  } catch (const std::exception& e) {
    if (onError)
      onError(e);
    else
      std::cerr << "error: " << e.what() << '\n';
  } catch (...) {
    // onError takes a std::exception, so a throw of any other type is passed on as this "unknown
    // error".
    const std::runtime_error unknown("unknown error");
    if (onError)
      onError(unknown);
    else
      std::cerr << "error: unknown error\n";
  }
}

}  // namespace tarvel
