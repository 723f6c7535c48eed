/*
 * Holds keys back for a class-dependent delay and then hands them to the caller of step. Each
 * class has two lists: add puts a key in pending, a deadline moves it to older, and the following
 * deadline releases it. A key therefore waits between one and two intervals, counted from the
 * steps that notice it, and time advances only through step.
 */
#include "dht/swarm/retry_timer.h"

#include <algorithm>
#include <cstdlib>

namespace corvane {

namespace {

// Base and spread of each class in ms; the spread of every class gets another 500 ms of jitter.
constexpr uint64_t kBase[RetryTimer::kClasses] = {1000, 5000, 15000, 600000};
constexpr int kSpread[RetryTimer::kClasses] = {500, 1000, 2000, 120000};
constexpr int kJitter = 500;

// Uniform integer in 0..n.
uint64_t draw(const std::function<int()>& random, int n) {
  const int v = random ? random() : std::rand();
  // The unsigned cast keeps a negative value from the supplied generator from giving a negative
  // remainder.
  return static_cast<uint64_t>(static_cast<unsigned>(v) % static_cast<unsigned>(n + 1));
}

bool erase_key(std::vector<Key32>& list, const Key32& key) {
  auto it = std::find(list.begin(), list.end(), key);
  if (it == list.end()) return false;
  list.erase(it);
  return true;
}

}  // namespace

void RetryTimer::draw_intervals(const std::function<int()>& random) {
  for (int i = 0; i < kClasses; ++i) {
    // For class 0, a spread of 200 and a jitter of 51 give 1251 * 66 / 100 = 825 ms; its possible
    // range is 660 to 1320 ms.
    const uint64_t spread = draw(random, kSpread[i]);
    const uint64_t jitter = draw(random, kJitter);
    // 0.66 x (base + spread + jitter), rounded down, in integers so no value lands one below.
    set_interval(i, (kBase[i] + spread + jitter) * 66 / 100);
  }
}

// The minimum of 1 keeps a new deadline later than the step that sets it.
void RetryTimer::set_interval(int cls, uint64_t ms) { classes_[cls].interval = std::max<uint64_t>(ms, 1); }

uint64_t RetryTimer::interval(int cls) const { return classes_[cls].interval; }

// Removing the key first keeps it in at most one list of one class; adding it again restarts its
// wait, possibly in another class.
void RetryTimer::add(int cls, const Key32& key) {
  remove(key);
  classes_[cls].pending.push_back(key);
}

bool RetryTimer::remove(const Key32& key) {
  for (auto& c : classes_) {
    // Stopping at the first hit is enough because add never leaves a key in two lists.
    if (erase_key(c.pending, key) || erase_key(c.older, key)) return true;
  }
  return false;
}

int RetryTimer::class_of(const Key32& key) const {
  for (int i = 0; i < kClasses; ++i) {
    const auto& c = classes_[i];
    if (std::find(c.pending.begin(), c.pending.end(), key) != c.pending.end()) return i;
    if (std::find(c.older.begin(), c.older.end(), key) != c.older.end()) return i;
  }
  return -1;
}

size_t RetryTimer::size() const {
  size_t n = 0;
  for (const auto& c : classes_) n += c.pending.size() + c.older.size();
  return n;
}

void RetryTimer::step(uint64_t now, std::vector<Key32>* released) {
  for (auto& c : classes_) step_class(c, now, released);
}

void RetryTimer::step_class(RetryClass& c, uint64_t now, std::vector<Key32>* released) {
  if (c.pending.empty() && c.older.empty()) {
    // An idle class forgets its deadline, so the next key does not inherit one that has nearly or
    // already passed.
    c.running = false;
    return;
  }
  if (!c.running) {
    c.deadline = now + c.interval;
    c.running = true;
  }
  if (now < c.deadline) return;
  // Release has to precede the swap, which would otherwise let keys from pending go a whole
  // interval early.
  released->insert(released->end(), c.older.begin(), c.older.end());
  c.older.swap(c.pending);
  // After the swap pending holds the keys just released, so they are dropped here.
  c.pending.clear();
  // Counted from now rather than from the missed deadline, so a late step does not trigger several
  // releases in a row.
  c.deadline = now + c.interval;
  if (c.older.empty()) c.running = false;
}

}  // namespace corvane
