// Retry classes: intervals drawn from the random source, release windows, one class per key.
#include <gtest/gtest.h>

#include <vector>

#include "dht/swarm/retry_timer.h"

namespace corvane {
namespace {

Key32 key(int i) {
  Key32 k{};
  k[0] = static_cast<uint8_t>(i);
  return k;
}

// Returns the values in order, then repeats the last.
std::function<int()> sequence(std::vector<int> values) {
  size_t at = 0;
  return [values, at]() mutable { return values[at < values.size() ? at++ : values.size() - 1]; };
}

TEST(RetryTimer, IntervalsFromTheRandomSource) {
  struct Case {
    const char* name;
    std::vector<int> draws;
    uint64_t expected[4];
  } cases[] = {
      {"all zero", {0}, {660, 3300, 9900, 396000}},
      {"all at their bound", {500, 500, 1000, 500, 2000, 500, 120000, 500}, {1320, 4290, 11550, 475530}},
      // Draws wrap by the bound plus one: 751 -> 250, 1501 -> 500.
      {"wrapped", {751, 0, 1501, 0, 0, 0, 0, 0}, {825, 3630, 9900, 396000}},
      {"rounded down", {1, 0, 0, 0, 0, 0, 0, 0}, {660, 3300, 9900, 396000}},
  };
  for (const auto& c : cases) {
    RetryTimer t;
    t.draw_intervals(sequence(c.draws));
    for (int i = 0; i < RetryTimer::kClasses; ++i) EXPECT_EQ(t.interval(i), c.expected[i]) << c.name << " class " << i;
  }
}

TEST(RetryTimer, DefaultSourceStaysInTheDocumentedRanges) {
  RetryTimer t;
  t.draw_intervals({});
  const uint64_t lo[4] = {660, 3300, 9900, 396000}, hi[4] = {1320, 4290, 11550, 475530};
  for (int i = 0; i < RetryTimer::kClasses; ++i) {
    EXPECT_GE(t.interval(i), lo[i]);
    EXPECT_LE(t.interval(i), hi[i]);
  }
}

// Steps every millisecond from `from` to `to` and returns the time each key came out.
std::vector<std::pair<uint64_t, Key32>> run(RetryTimer& t, uint64_t from, uint64_t to) {
  std::vector<std::pair<uint64_t, Key32>> out;
  std::vector<Key32> released;
  for (uint64_t now = from; now <= to; ++now) {
    released.clear();
    t.step(now, &released);
    for (const auto& k : released) out.push_back({now, k});
  }
  return out;
}

TEST(RetryTimer, IdleClassReleasesAfterTwoIntervals) {
  RetryTimer t;
  t.set_interval(0, 100);
  t.add(0, key(1));
  const auto out = run(t, 1000, 1500);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].first, 1200u);
  EXPECT_EQ(t.class_of(key(1)), -1);
  EXPECT_EQ(t.size(), 0u);
}

TEST(RetryTimer, RunningClassReleasesWithinOneToTwoIntervals) {
  RetryTimer t;
  t.set_interval(1, 100);
  t.add(1, key(1));
  auto out = run(t, 1000, 1150);  // key 1 moved to older at 1100
  EXPECT_TRUE(out.empty());
  t.add(1, key(2));  // enters at 1150, pending
  out = run(t, 1151, 1400);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], std::make_pair(uint64_t{1200}, key(1)));
  EXPECT_EQ(out[1], std::make_pair(uint64_t{1300}, key(2)));  // 150 ms after it entered
}

TEST(RetryTimer, ReleasesInClassOrderAndAKeyWaitsOnce) {
  RetryTimer t;
  for (int i = 0; i < RetryTimer::kClasses; ++i) t.set_interval(i, 10);
  t.add(2, key(7));
  t.add(0, key(8));
  t.add(1, key(7));  // moves key 7 from class 2 to class 1
  EXPECT_EQ(t.class_of(key(7)), 1);
  EXPECT_EQ(t.size(), 2u);
  const auto out = run(t, 0, 100);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].second, key(8));
  EXPECT_EQ(out[1].second, key(7));
  EXPECT_EQ(out[0].first, out[1].first);
}

TEST(RetryTimer, RemovedKeyIsNotReleased) {
  RetryTimer t;
  t.set_interval(3, 10);
  t.add(3, key(1));
  t.add(3, key(2));
  EXPECT_TRUE(t.remove(key(1)));
  EXPECT_FALSE(t.remove(key(1)));
  const auto out = run(t, 0, 50);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].second, key(2));
}

}  // namespace
}  // namespace corvane
