#pragma once

// Waits, polling every millisecond, for a condition that other threads bring about; the bound
// only stops a broken test.

#include <chrono>
#include <functional>
#include <thread>

namespace corvane::testkit {

inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds bound = std::chrono::milliseconds(20000)) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace corvane::testkit
