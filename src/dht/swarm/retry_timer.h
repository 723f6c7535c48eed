#pragma once

// Batched backoff for the swarm: four classes, each releasing its peers between one and two of its
// intervals after they entered, so the swarm needs no timer per peer.

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "encoding/records.h"

namespace corvane {

class RetryTimer {
 public:
  static constexpr int kClasses = 4;

  // Draws the four intervals once. `random` returns a non-negative int like the C library's rand;
  // an empty one means rand itself.
  void draw_intervals(const std::function<int()>& random);
  void set_interval(int cls, uint64_t ms);
  uint64_t interval(int cls) const;

  // Appends the key to the class's pending list, dropping any entry it already has elsewhere, so a
  // key waits in at most one class.
  void add(int cls, const Key32& key);
  // Removes the key wherever it waits; false when it was not waiting.
  bool remove(const Key32& key);
  // The class the key waits in, -1 when none.
  int class_of(const Key32& key) const;
  size_t size() const;

  // Runs the step of every class at `now` and appends the released keys in class order.
  void step(uint64_t now, std::vector<Key32>* released);

 private:
  struct RetryClass {
    uint64_t interval = 1;
    uint64_t deadline = 0;
    bool running = false;
    std::vector<Key32> pending;
    std::vector<Key32> older;
  };

  static void step_class(RetryClass& c, uint64_t now, std::vector<Key32>* released);

  std::array<RetryClass, kClasses> classes_;
};

}  // namespace corvane
