#pragma once

#include <cstdint>

namespace corvane::testkit {

// Millisecond clock that moves only when a test says so. Protocol objects take their time as an
// argument, so a test drives them with now() and advance().
class FakeClock {
 public:
  explicit FakeClock(uint64_t start_ms = 1000) : now_(start_ms) {}
  uint64_t now() const { return now_; }
  void advance(uint64_t ms) { now_ += ms; }
  void set(uint64_t ms) { now_ = ms; }

 private:
  uint64_t now_;
};

}  // namespace corvane::testkit
