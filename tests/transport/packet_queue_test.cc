#include "transport/packet_queue.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

IncomingPacket packet(int32_t sender) {
  IncomingPacket p;
  p.sender = sender;
  p.payload = {uint8_t(sender)};
  return p;
}

std::vector<int32_t> drain(PacketQueue& q) {
  std::vector<int32_t> out;
  while (!q.empty()) {
    out.push_back(q.front().sender);
    q.pop_front();
  }
  return out;
}

// Whatever the two queues hold, taking everything keeps the order oldest first.
TEST(PacketQueue, TakeAllKeepsOrder) {
  PacketQueue reader, transport;
  std::vector<IncomingPacket> batch;
  batch.push_back(packet(1));
  batch.push_back(packet(2));
  transport.take_all(batch);  // into an empty queue: swapped
  EXPECT_TRUE(batch.empty());
  batch.push_back(packet(3));
  transport.take_all(batch);  // into a queue that holds some: appended
  reader.take_all(transport);
  EXPECT_TRUE(transport.empty());
  EXPECT_EQ(reader.front().sender, 1);
  reader.pop_front();
  transport.push_back(packet(4));
  reader.take_all(transport);
  EXPECT_EQ(reader.size(), 3u);
  EXPECT_EQ(drain(reader), (std::vector<int32_t>{2, 3, 4}));
}

TEST(PayloadPool, KeepsSmallBuffersWithinItsBudget) {
  PayloadPool pool;
  std::vector<uint8_t> big(kRecycledPayloadBytes + 1), none;
  pool.keep(&big);
  pool.keep(&none);
  EXPECT_TRUE(pool.empty());
  EXPECT_EQ(big.size(), kRecycledPayloadBytes + 1);  // left to its owner
  size_t kept = 0;
  for (;;) {
    std::vector<uint8_t> b(kRecycledPayloadBytes);
    pool.keep(&b);
    if (!b.empty()) break;  // refused: the budget is spent
    kept++;
  }
  EXPECT_EQ(kept, kPayloadPoolBytes / kRecycledPayloadBytes);
  EXPECT_LE(pool.bytes(), kPayloadPoolBytes);
  std::vector<uint8_t> out;
  EXPECT_FALSE(pool.take(kRecycledPayloadBytes + 1, &out));
  ASSERT_TRUE(pool.take(10, &out));
  EXPECT_TRUE(out.empty());
  EXPECT_GE(out.capacity(), 10u);
  EXPECT_EQ(pool.bytes(), (kept - 1) * kRecycledPayloadBytes);
}

}  // namespace
}  // namespace corvane
