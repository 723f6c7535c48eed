// RelayPairingTable on a fake clock: pairing by token and role, idempotent retransmissions, third
// ends, time-outs, spent tokens, and the bounds per address and in all under floods.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "relay/pairing_table.h"
#include "testkit/fake_clock.h"

namespace corvane {
namespace {

IPv4Address host(int i, uint16_t port = 5000) {
  return IPv4Address::from(10, static_cast<uint8_t>(i >> 16), static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i),
                           port);
}

Key32 token_target(int i) {
  Key32 t{};
  t[0] = static_cast<uint8_t>(i);
  t[1] = static_cast<uint8_t>(i >> 8);
  t[2] = static_cast<uint8_t>(i >> 16);
  t[31] = 0x5A;
  return t;
}

class PairingTableTest : public ::testing::Test {
 protected:
  void make(RelayLimits limits = {}, uint32_t offset = 0) {
    table_ = std::make_unique<RelayPairingTable>(limits, offset);
    table_->on_dropped = [this](const Pairing& p) { dropped_.push_back(p.target); };
  }
  void SetUp() override { make(); }
  PairingDecision offer(int token, const IPv4Address& from, uint32_t stream, bool initiator) {
    return table_->offer(PairingOffer{token_target(token), from, stream, initiator}, clock_.now());
  }
  void advance(uint64_t ms) {
    clock_.advance(ms);
    table_->expire(clock_.now());
  }

  testkit::FakeClock clock_;
  std::unique_ptr<RelayPairingTable> table_;
  std::vector<Key32> dropped_;
};

// Named ends of one token: A and C open the handshake (initiators), B and D answer it.
struct End {
  IPv4Address address;
  uint32_t stream;
  bool initiator;
};
const End kA{host(1), 11, true};
const End kB{host(2), 22, false};
const End kC{host(3), 33, true};
const End kD{host(4), 44, false};
const End kAOtherRole{host(1), 11, false};

TEST_F(PairingTableTest, RequestsOfOneToken) {
  struct Step {
    End end;
    uint64_t advance_ms;
    RelayStatus status;
    int same_id_as;  // index of an earlier step whose relay stream id this one must repeat, or -1
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    bool finish_after;  // the splice ends after the steps, then these follow
    std::vector<Step> after;
  };
  const RelayStatus W = RelayStatus::kWaiting, P = RelayStatus::kPaired, T = RelayStatus::kRefusedToken;
  const std::vector<Case> cases = {
      {"second end pairs", {{kA, 0, W, -1}, {kB, 100, P, -1}}, false, {}},
      {"responder first", {{kB, 0, W, -1}, {kA, 0, P, -1}}, false, {}},
      {"retransmissions get the first answer",
       {{kA, 0, W, -1}, {kA, 2000, W, 0}, {kB, 0, P, -1}, {kA, 0, P, 0}, {kB, 2000, P, 2}},
       false,
       {}},
      {"third end refused", {{kA, 0, W, -1}, {kB, 0, P, -1}, {kC, 0, T, -1}, {kD, 0, T, -1}, {kA, 0, P, 0}}, false, {}},
      {"second end of the same role refused", {{kA, 0, W, -1}, {kC, 0, T, -1}, {kB, 0, P, -1}}, false, {}},
      {"first end's address and stream in the other role refused",
       {{kA, 0, W, -1}, {kAOtherRole, 0, T, -1}},
       false,
       {}},
      {"token expired: a late end starts afresh", {{kA, 0, W, -1}, {kB, 10000, W, -1}}, false, {}},
      {"just in time", {{kA, 0, W, -1}, {kB, 9999, P, -1}}, false, {}},
      {"spent token refused", {{kA, 0, W, -1}, {kB, 0, P, -1}}, true, {{kA, 0, T, -1}, {kC, 0, T, -1}, {kD, 0, T, -1}}},
      {"spent token forgotten after a minute", {{kA, 0, W, -1}, {kB, 0, P, -1}}, true, {{kC, 60000, W, -1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make();
    std::vector<uint32_t> ids;
    auto run = [&](const std::vector<Step>& steps) {
      for (const Step& s : steps) {
        advance(s.advance_ms);
        const PairingDecision d = offer(1, s.end.address, s.end.stream, s.end.initiator);
        EXPECT_EQ(d.status, s.status) << to_string(d.status) << " at step " << ids.size();
        EXPECT_EQ(d.relay_stream_id != 0, relay_accepted(s.status));
        if (s.same_id_as >= 0) {
          EXPECT_EQ(d.relay_stream_id, ids[static_cast<size_t>(s.same_id_as)]);
          EXPECT_TRUE(d.repeated);
        }
        ids.push_back(d.relay_stream_id);
      }
    };
    run(c.steps);
    if (c.finish_after) table_->finish(token_target(1), clock_.now());
    run(c.after);
  }
}

TEST_F(PairingTableTest, PairedTokenNamesBothEndsWithTheirOwnRelayStreams) {
  offer(1, kA.address, kA.stream, true);
  const PairingDecision d = offer(1, kB.address, kB.stream, false);
  ASSERT_TRUE(d.completed);
  const Pairing* p = table_->find(token_target(1));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->state, PairingState::kPaired);
  EXPECT_EQ(p->ends[0].address, kA.address);
  EXPECT_EQ(p->ends[0].stream_id, kA.stream);
  EXPECT_EQ(p->ends[1].address, kB.address);
  EXPECT_EQ(p->ends[1].relay_stream_id, d.relay_stream_id);
  EXPECT_NE(p->ends[0].relay_stream_id, p->ends[1].relay_stream_id);
  EXPECT_EQ(table_->waiting_count(), 0);
  EXPECT_EQ(table_->paired_count(), 1);
  EXPECT_EQ(table_->splices_with(kA.address), 1);
  table_->finish(token_target(1), clock_.now());
  EXPECT_EQ(table_->paired_count(), 0);
  EXPECT_EQ(table_->spent_count(), 1);
  EXPECT_EQ(table_->splices_with(kA.address), 0);
}

TEST_F(PairingTableTest, ExpiredTokenIsReportedOnce) {
  offer(1, kA.address, kA.stream, true);
  advance(9999);
  EXPECT_TRUE(dropped_.empty());
  advance(1);
  ASSERT_EQ(dropped_.size(), 1u);
  EXPECT_EQ(dropped_[0], token_target(1));
  EXPECT_EQ(table_->find(token_target(1)), nullptr);
  EXPECT_EQ(table_->waiting_from(kA.address), 0);
  advance(20000);
  EXPECT_EQ(dropped_.size(), 1u);
}

TEST_F(PairingTableTest, WaitingTokensPerAddressAreBounded) {
  for (int i = 0; i < 8; ++i) EXPECT_EQ(offer(i, host(1, 6000 + i), 1, true).status, RelayStatus::kWaiting);
  // Another port of the same host counts against the same share.
  EXPECT_EQ(offer(8, host(1, 7000), 1, true).status, RelayStatus::kRefusedSource);
  EXPECT_EQ(offer(9, host(2), 1, true).status, RelayStatus::kWaiting);
  // Pairing one frees a place.
  EXPECT_EQ(offer(0, host(5), 1, false).status, RelayStatus::kPaired);
  EXPECT_EQ(offer(8, host(1, 7000), 1, true).status, RelayStatus::kWaiting);
}

TEST_F(PairingTableTest, LoopbackEndsAreToldApartByPort) {
  const IPv4Address a = IPv4Address::from(127, 0, 0, 1, 4000);
  for (int i = 0; i < 8; ++i) offer(i, a, 1, true);
  EXPECT_EQ(offer(8, a, 1, true).status, RelayStatus::kRefusedSource);
  EXPECT_EQ(offer(8, IPv4Address::from(127, 0, 0, 1, 4001), 1, true).status, RelayStatus::kWaiting);
}

TEST_F(PairingTableTest, SplicesAreBoundedInAllAndPerAddress) {
  RelayLimits limits;
  limits.max_splices = 3;
  limits.max_splices_per_host = 2;
  make(limits);
  // Two splices with host 1 at one end: a third is refused for host 1, not for others.
  EXPECT_EQ(offer(1, host(1, 1), 1, true).status, RelayStatus::kWaiting);
  EXPECT_EQ(offer(1, host(2), 1, false).status, RelayStatus::kPaired);
  offer(2, host(3), 1, true);
  EXPECT_EQ(offer(2, host(1, 2), 1, false).status, RelayStatus::kPaired);
  offer(3, host(1, 3), 1, true);
  EXPECT_EQ(offer(3, host(4), 1, false).status, RelayStatus::kRefusedSource);
  offer(4, host(5), 1, true);
  EXPECT_EQ(offer(4, host(6), 1, false).status, RelayStatus::kPaired);
  // Three in all.
  offer(5, host(7), 1, true);
  EXPECT_EQ(offer(5, host(8), 1, false).status, RelayStatus::kRefusedBusy);
  // A refused second end leaves the first waiting; once a splice ends it pairs.
  table_->finish(token_target(4), clock_.now());
  EXPECT_EQ(offer(5, host(8), 1, false).status, RelayStatus::kPaired);
  // Both ends at one address count once.
  RelayLimits one;
  one.max_splices_per_host = 1;
  make(one);
  offer(1, host(9, 1), 1, true);
  EXPECT_EQ(offer(1, host(9, 2), 1, false).status, RelayStatus::kPaired);
  EXPECT_EQ(table_->splices_with(host(9)), 1);
}

TEST_F(PairingTableTest, FullTableDropsItsOldestWaitingToken) {
  RelayLimits limits;
  limits.max_pending = 4;
  make(limits);
  for (int i = 0; i < 4; ++i) offer(i, host(100 + i), 1, true);
  EXPECT_EQ(offer(10, host(200), 1, true).status, RelayStatus::kWaiting);
  ASSERT_EQ(dropped_.size(), 1u);
  EXPECT_EQ(dropped_[0], token_target(0));
  EXPECT_EQ(table_->waiting_count(), 4);
  // The others still pair; the dropped token's late partner is a new first end.
  EXPECT_EQ(offer(1, host(301), 1, false).status, RelayStatus::kPaired);
  EXPECT_EQ(offer(0, host(300), 1, false).status, RelayStatus::kWaiting);
  EXPECT_EQ(dropped_.size(), 1u);
}

TEST_F(PairingTableTest, FloodOfBogusTokensLeavesLegitimatePairingsWorking) {
  // Bogus first ends from many addresses, as from a spoofing sender, before, between and after
  // the two ends of a real token, and a flood from one address.
  int bogus = 1000;
  auto flood = [&](int n) {
    for (int i = 0; i < n; ++i, ++bogus) offer(bogus, host(bogus), static_cast<uint32_t>(bogus), true);
  };
  flood(5000);
  EXPECT_EQ(table_->waiting_count(), RelayLimits{}.max_pending);
  for (int i = 0; i < 500; ++i) offer(20000 + i, host(7), 1, i % 2 == 0);  // one address
  EXPECT_EQ(table_->waiting_from(host(7)), RelayLimits{}.max_pending_per_host);

  EXPECT_EQ(offer(1, kA.address, kA.stream, true).status, RelayStatus::kWaiting);
  flood(RelayLimits{}.max_pending - 1);
  EXPECT_EQ(offer(1, kB.address, kB.stream, false).status, RelayStatus::kPaired);
  flood(5000);
  EXPECT_EQ(offer(2, kC.address, kC.stream, true).status, RelayStatus::kWaiting);
  EXPECT_EQ(offer(2, kD.address, kD.stream, false).status, RelayStatus::kPaired);
  // The splices are untouched by the flood, and the table stays within its bounds.
  EXPECT_EQ(table_->find(token_target(1))->state, PairingState::kPaired);
  EXPECT_EQ(table_->paired_count(), 2);
  EXPECT_LE(table_->waiting_count(), RelayLimits{}.max_pending);
  advance(10000);
  EXPECT_EQ(table_->waiting_count(), 0);
  EXPECT_EQ(table_->paired_count(), 2);
}

TEST_F(PairingTableTest, RelayStreamIdsStayInTheirRangeAndSkipIdsInUse) {
  make({}, RelayPairingTable::kStreamIdLast - RelayPairingTable::kStreamIdFirst - 1);  // two ids before the end
  std::set<uint32_t> ids;
  for (int i = 0; i < 4; ++i) {
    const uint32_t id = offer(i, host(i), 1, true).relay_stream_id;
    EXPECT_GE(id, RelayPairingTable::kStreamIdFirst);
    EXPECT_LE(id, RelayPairingTable::kStreamIdLast);
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 4u);
  EXPECT_TRUE(ids.count(RelayPairingTable::kStreamIdFirst));  // wrapped
}

TEST_F(PairingTableTest, StatesHaveNames) {
  EXPECT_STREQ(to_string(PairingState::kWaiting), "waiting");
  EXPECT_STREQ(to_string(PairingState::kPaired), "paired");
  EXPECT_STREQ(to_string(PairingState::kSpent), "spent");
}

}  // namespace
}  // namespace corvane
