/*
 * Checks which records a PeerTable selects for a send target, how it hands ownership over when an
 * id is stored twice or taken out, and which peers it lists as mux ready.
 */
#include "transport/peer_table.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

std::unique_ptr<PeerConnection> record(int32_t id) {
  auto r = std::make_unique<PeerConnection>();
  r->peer_id = id;
  r->phase = PeerPhase::kOpen;
  return r;
}

std::vector<int32_t> ids_of(const std::vector<PeerConnection*>& v) {
  std::vector<int32_t> out;
  for (auto* p : v) out.push_back(p->peer_id);
  return out;
}

TEST(PeerTable, SendTargets) {
  PeerTable t;
  // Stored out of order, so the ascending results below cannot come from insertion order.
  for (int32_t id : {3, 1, 2}) t.put(record(id));
  struct Case {
    int32_t target;
    std::vector<int32_t> want;
  };
  // A negative target excludes the peer with the negated id; INT32_MIN has no positive int32_t
  // counterpart, so it excludes nobody.
  const Case cases[] = {
      {0, {1, 2, 3}},                             // everyone, ascending
      {-2, {1, 3}},                               // everyone but 2
      {-7, {1, 2, 3}},        {2, {2}}, {7, {}},  // no such peer: nothing
      {INT32_MIN, {1, 2, 3}},
  };
  for (const Case& c : cases) EXPECT_EQ(ids_of(t.targets(c.target)), c.want) << c.target;
}

TEST(PeerTable, PutReplacesAndHandsBackTheOldRecord) {
  PeerTable t;
  EXPECT_EQ(t.put(record(5)), nullptr);
  auto newer = record(5);
  // Read before the move empties newer; both records have id 5, so only the address tells them
  // apart.
  PeerConnection* raw = newer.get();
  auto old = t.put(std::move(newer));
  ASSERT_NE(old, nullptr);
  EXPECT_EQ(t.find(5), raw);
  EXPECT_EQ(t.size(), 1u);
  EXPECT_EQ(t.take(5).get(), raw);
  EXPECT_TRUE(t.empty());
  EXPECT_EQ(t.take(5), nullptr);
}

// The mux-ready replay names every peer whose engine channel is open, in ascending id order.
TEST(PeerTable, MuxReadyPeersInAscendingOrder) {
  PeerTable t;
  // Peer 6 gets no mux and peer 2 a closed channel, leaving 4 and 9.
  for (int32_t id : {9, 4, 6, 2}) {
    auto r = record(id);
    if (id != 6) r->mux = std::make_unique<Protomux>();
    r->engine_channel_open = id != 2;
    t.put(std::move(r));
  }
  std::vector<int32_t> got;
  for (auto& [id, mux] : t.mux_ready_peers()) {
    EXPECT_NE(mux, nullptr);
    got.push_back(id);
  }
  EXPECT_EQ(got, (std::vector<int32_t>{4, 9}));
}

}  // namespace
}  // namespace corvane
