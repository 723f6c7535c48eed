/*
 * Checks how EventQueue gives way when it is full. Events come out in the order they went in, and
 * take_all() empties the queue. At the soft limit progress events are sacrificed, while outcomes
 * are kept even if the queue must grow.
 */
#include "overlay/event_queue.h"

#include <gtest/gtest.h>

namespace vaeloverlay {
namespace {

// Each event carries its position as the received bytes, so a test can tell which ones were
// dropped.
void fill_progress(EventQueue& q, size_t n) {
  for (size_t i = 0; i < n; ++i) q.push(OverlayEvent::progress("h", i, n));
}

TEST(EventQueue, KeepsOrder) {
  EventQueue q;
  q.push(OverlayEvent::failed("a", "x"));
  q.push(OverlayEvent::fetched("b", "/p"));
  auto all = q.take_all();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].content_hash, "a");
  EXPECT_EQ(all[0].kind, EventKind::kFailed);
  EXPECT_EQ(all[1].text, "/p");
  EXPECT_EQ(q.size(), 0u);
}

TEST(EventQueue, FullQueueDropsProgressButNeverResults) {
  EventQueue q;
  fill_progress(q, kEventQueueSoftLimit);
  q.push(OverlayEvent::progress("h", 9, 9));  // dropped
  EXPECT_EQ(q.dropped_progress(), 1u);
  q.push(OverlayEvent::fetched("h", "/p"));  // the oldest progress event makes room
  EXPECT_EQ(q.size(), kEventQueueSoftLimit);
  EXPECT_EQ(q.dropped_progress(), 2u);
  auto all = q.take_all();
  // The event with 0 received bytes was removed to make room, so the one with 1 is now the oldest.
  EXPECT_EQ(all.front().received_bytes, 1u);
  EXPECT_EQ(all.back().kind, EventKind::kFetched);
}

TEST(EventQueue, ResultsGrowPastTheLimitWhenNoProgressIsLeft) {
  EventQueue q;
  for (size_t i = 0; i < kEventQueueSoftLimit + 10; ++i) q.push(OverlayEvent::failed("h", "r"));
  // The queue is already past its limit, so this event is dropped and the size stays at the number
  // of failures.
  q.push(OverlayEvent::progress("h", 1, 2));
  size_t size = 0;
  uint64_t dropped = 0;
  q.snapshot(&size, &dropped);
  EXPECT_EQ(size, kEventQueueSoftLimit + 10);
  EXPECT_EQ(dropped, 1u);
}

TEST(EventQueue, KindNames) {
  EXPECT_STREQ(to_string(EventKind::kFetched), "fetched");
  EXPECT_STREQ(to_string(EventKind::kFailed), "failed");
  EXPECT_STREQ(to_string(EventKind::kProgress), "progress");
}

}  // namespace
}  // namespace vaeloverlay
