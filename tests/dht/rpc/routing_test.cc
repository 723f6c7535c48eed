// Routing table, bootstrap strings, NAT samples and tokens.
#include <gtest/gtest.h>

#include <algorithm>

#include "dht/rpc/bootstrap_list.h"
#include "dht/rpc/dht_message.h"
#include "dht/rpc/nat_samples.h"
#include "dht/rpc/routing_table.h"
#include "dht/rpc/token_secrets.h"

namespace corvane {
namespace {

// Exercises the table, parser, sample and token classes directly, with no network and with time
// passed in as plain numbers. Most table tests use ids with a single bit set, counted from the top
// bit of byte 0: with_bit(13) sets 0x04 in byte 1, so it first differs from Key32{} at bit 13 and
// belongs in bucket 13. The brute-force test derives its ids from addresses and compares the
// table's answer with a full sort.
Key32 with_bit(int bit) {
  Key32 k{};
  k[bit / 8] = static_cast<uint8_t>(0x80 >> (bit % 8));
  return k;
}

// Spreads i over the last two address bytes: addr(300) is 10.0.1.44. Values up to 65535 stay
// distinct.
IPv4Address addr(int i) { return IPv4Address::from(10, 0, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i), 1); }

TEST(RoutingTable, BucketIndex) {
  const Key32 own{};
  struct Case {
    int bit;
    int index;
  } cases[] = {{0, 0}, {1, 1}, {7, 7}, {8, 8}, {13, 13}, {255, 255}};
  for (const auto& c : cases) EXPECT_EQ(RoutingTable::bucket_index(own, with_bit(c.bit)), c.index) << c.bit;
  // Equal ids have no differing bit; the result is held at the last bucket, 255.
  EXPECT_EQ(RoutingTable::bucket_index(own, own), 255);
}

TEST(RoutingTable, FullBucketDropsTheTwentyFirst) {
  RoutingTable t(Key32{});
  // Ids with the top bit set all land in bucket 0.
  for (int i = 0; i < 21; ++i) {
    Key32 id = with_bit(0);
    // Changing only the last byte keeps the ids distinct without moving them out of bucket 0.
    id[31] = static_cast<uint8_t>(i);
    const auto r = t.insert(id, addr(i), 5);
    // The newcomer is the one turned away; the 20 entries already present stay.
    EXPECT_EQ(r, i < 20 ? RoutingTable::InsertResult::kAdded : RoutingTable::InsertResult::kBucketFull);
  }
  EXPECT_EQ(t.bucket_size(0), 20);
  EXPECT_EQ(t.size(), 20u);
}

TEST(RoutingTable, ReinsertRefreshesInPlace) {
  RoutingTable t(Key32{});
  Key32 a = with_bit(0), b = with_bit(0);
  a[31] = 1;
  b[31] = 2;
  t.insert(b, addr(2), 1);
  t.insert(a, addr(1), 1);
  // Same id, new address and time: the entry is overwritten, so the size stays at 2.
  EXPECT_EQ(t.insert(b, addr(9), 7), RoutingTable::InsertResult::kRefreshed);
  RoutingEntry out[2];
  ASSERT_EQ(t.closest(a, 2, out), 2);
  EXPECT_EQ(out[0].id, a);  // sorted by id, unchanged
  EXPECT_EQ(out[1].address, addr(9));
  EXPECT_EQ(out[1].last_seen, 7u);
  EXPECT_EQ(t.size(), 2u);
}

TEST(RoutingTable, ClosestReturnsTheNearestFirst) {
  RoutingTable t(Key32{});
  for (int bit : {0, 3, 5, 200}) t.insert(with_bit(bit), addr(bit), 0);
  RoutingEntry out[4];
  // Target in bucket 3: the deeper buckets 5 and 200 are nearer to it than bucket 0.
  ASSERT_EQ(t.closest(with_bit(3), 4, out), 4);
  EXPECT_EQ(out[0].id, with_bit(3));
  // Distance is the XOR with the target. Here it leaves bits 3 and 200, for with_bit(5) bits 3 and
  // 5, for with_bit(0) bits 0 and 3; the highest differing bits decide.
  EXPECT_EQ(out[1].id, with_bit(200));
  EXPECT_EQ(out[2].id, with_bit(5));
  EXPECT_EQ(out[3].id, with_bit(0));
  // A smaller limit must still pick 200 ahead of 5, so stopping early may not change the order.
  ASSERT_EQ(t.closest(with_bit(3), 2, out), 2);
  EXPECT_EQ(out[1].id, with_bit(200));
  // The own id: the deepest bucket first.
  ASSERT_EQ(t.closest(Key32{}, 4, out), 4);
  EXPECT_EQ(out[0].id, with_bit(200));
  EXPECT_EQ(out[3].id, with_bit(0));
}

TEST(RoutingTable, RemoveNeedsTheSameAddressAndFreesRoom) {
  RoutingTable t(Key32{});
  const Key32 id = with_bit(4);
  t.insert(id, addr(1), 0);
  // A mismatched address must leave the entry alone; the next removal depends on it still being
  // there.
  EXPECT_FALSE(t.remove(id, addr(2)));
  EXPECT_TRUE(t.remove(id, addr(1)));
  EXPECT_EQ(t.size(), 0u);
  EXPECT_EQ(t.find(id), nullptr);
}

TEST(RoutingTable, MovingTheOwnIdReplacesEveryEntry) {
  RoutingTable t(Key32{});
  for (int bit : {0, 9, 100}) t.insert(with_bit(bit), addr(bit), 0);
  // Entries are filed by their first differing bit from the own id, so changing that id means
  // filing them again. with_bit(0) still differs first at bit 0 and stays in bucket 0.
  t.set_own_id(with_bit(9));
  EXPECT_EQ(t.size(), 2u);  // the entry equal to the new id is gone
  EXPECT_NE(t.find(with_bit(0)), nullptr);
  EXPECT_EQ(t.bucket_size(9), 1);  // with_bit(100) now shares 9 bits with the own id
}

TEST(BootstrapStrings, Parsing) {
  struct Case {
    const char* text;
    bool ok;
    uint16_t port;
  } cases[] = {
      {"10.0.0.1:49737", true, 49737}, {"10.0.0.256:1", false, 0},     {"host:1", false, 0},
      {"10.0.0.1", false, 0},          {"10.0.0.1:70000", false, 0},   {"10.0.0.1:", true, 0},
      {"10.0.0:1", false, 0},          {"10.0.0.1.5:1", false, 0},     {"10.0.0.1:12a", false, 0},
      {"1234.0.0.1:1", false, 0},      {"192.168.100.200:5", true, 5},
  };
  // An empty port after the colon is accepted and reads as 0, while a missing colon, a port above
  // 65535 or trailing letters fail the whole string.
  for (const auto& c : cases) {
    auto a = parse_bootstrap_string(c.text);
    // Has to be an ASSERT: the optional is dereferenced below when the case expects success.
    ASSERT_EQ(a.has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(a->port, c.port) << c.text;
    }
  }
  BootstrapList list;
  // "bad" is skipped without ending the list. Nine entries parse, and the count stops at 8.
  list.set({"bad", "127.0.0.1:1", "127.0.0.1:2", "1.2.3.4:5", "5.6.7.8:9", "1.1.1.1:1", "2.2.2.2:2", "3.3.3.3:3",
            "4.4.4.4:4", "5.5.5.5:5"});
  EXPECT_EQ(list.count(), 8);
  EXPECT_EQ(list.at(0), IPv4Address::from(127, 0, 0, 1, 1));
  // set() replaces the list, so an empty one clears it.
  list.set({});
  EXPECT_EQ(list.count(), 0);
}

TEST(NatSamples, FirewallClass) {
  struct Case {
    const char* name;
    std::vector<IPv4Address> reports;
    FirewallClass expect;
  };
  const auto a = IPv4Address::from(1, 2, 3, 4, 5000);
  // With three samples, two equal addresses settle on consistent if the third shares the host.
  // Three different ports on one host mean random, and a second host leaves the class unknown.
  const std::vector<Case> cases = {
      {"fewer than three", {a, a}, FirewallClass::kUnknown},
      {"same address thrice", {a, a, a}, FirewallClass::kConsistent},
      {"three ports",
       {a, IPv4Address::from(1, 2, 3, 4, 5001), IPv4Address::from(1, 2, 3, 4, 5002)},
       FirewallClass::kRandom},
      {"two and another port", {a, a, IPv4Address::from(1, 2, 3, 4, 6000)}, FirewallClass::kConsistent},
      {"two and another host", {a, a, IPv4Address::from(9, 9, 9, 9, 5000)}, FirewallClass::kUnknown},
  };
  for (const auto& c : cases) {
    NatSamples s;
    for (size_t i = 0; i < c.reports.size(); ++i) {
      // Each report needs its own reporter host, because a second sample from the same host is
      // refused.
      EXPECT_TRUE(s.add(c.reports[i], IPv4Address::from(8, 8, 0, static_cast<uint8_t>(i), 1))) << c.name;
    }
    EXPECT_EQ(s.firewall_class(), c.expect) << c.name;
  }
}

TEST(NatSamples, IgnoredSamples) {
  NatSamples s;
  // Refused for the reported address: loopback, then a leading zero byte, then port 0.
  EXPECT_FALSE(s.add(IPv4Address::from(127, 0, 0, 1, 5), IPv4Address::from(8, 8, 8, 8, 1)));
  EXPECT_FALSE(s.add(IPv4Address::from(0, 1, 2, 3, 5), IPv4Address::from(8, 8, 8, 8, 1)));
  EXPECT_FALSE(s.add(IPv4Address::from(1, 2, 3, 4, 0), IPv4Address::from(8, 8, 8, 8, 1)));
  EXPECT_TRUE(s.add(IPv4Address::from(1, 2, 3, 4, 5), IPv4Address::from(8, 8, 8, 8, 1)));
  EXPECT_FALSE(s.add(IPv4Address::from(1, 2, 3, 4, 6), IPv4Address::from(8, 8, 8, 8, 2)));  // same host
  // Forty new reporters on top of the one accepted above make 41 samples, but only 32 are held.
  // All name one address, so the distinct count is 1.
  for (int i = 0; i < 40; ++i)
    s.add(IPv4Address::from(1, 2, 3, 4, 5), IPv4Address::from(9, 0, 0, static_cast<uint8_t>(i), 1));
  EXPECT_EQ(s.count(), 32);
  EXPECT_EQ(s.distinct_count(), 1);
}

TEST(Tokens, AcceptedForOneRotationRejectedAfterTwo) {
  TokenSecrets t;
  const auto who = IPv4Address::from(10, 0, 0, 1, 1000);
  uint8_t tok[32];
  t.tick(7500);  // first rotation point passes before the secrets exist
  t.make(who, tok);
  EXPECT_TRUE(t.check(who, tok));
  EXPECT_TRUE(t.check(IPv4Address::from(10, 0, 0, 1, 2000), tok));  // the port does not matter
  EXPECT_FALSE(t.check(IPv4Address::from(10, 0, 0, 2, 1000), tok));
  t.tick(14999);
  EXPECT_TRUE(t.check(who, tok));
  // The token now matches the previous secret, which is still accepted. Lifetime therefore depends
  // on when a token is made: one issued at 14999 would be rejected at 22500, after 7501 ms.
  t.tick(15000);  // first rotation after issue
  EXPECT_TRUE(t.check(who, tok));
  t.tick(22500);  // second
  EXPECT_FALSE(t.check(who, tok));
}

TEST(RoutingTable, ClosestMatchesBruteForce) {
  Key32 own{};
  own[0] = 0x5A;
  RoutingTable t(own);
  std::vector<Key32> all;
  for (int i = 0; i < 400; ++i) {
    Key32 id = node_id_of(addr(i));
    // Full buckets refuse some of the 400 ids. Only accepted ones may enter the reference list, or
    // it would expect entries the table does not hold.
    if (t.insert(id, addr(i), 0) == RoutingTable::InsertResult::kAdded) all.push_back(id);
  }
  for (int probe = 0; probe < 50; ++probe) {
    // Indexes from 1000 up keep the targets apart from the inserted addresses 0 to 399.
    const Key32 target = node_id_of(addr(1000 + probe));
    std::sort(all.begin(), all.end(), [&](const Key32& a, const Key32& b) { return closer_to(target, a, b); });
    RoutingEntry out[20];
    // Stops the test on a short result, since the loop below reads all 20 slots.
    ASSERT_EQ(t.closest(target, 20, out), 20);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(out[i].id, all[i]) << probe << " " << i;
  }
}

}  // namespace
}  // namespace corvane
