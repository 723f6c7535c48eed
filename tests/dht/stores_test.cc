// The value stores and the announcement store on their own: the rules, the bounds, expiry.
#include <gtest/gtest.h>

#include "dht/announce_store.h"
#include "dht/dht_commands.h"
#include "dht/value_store.h"
#include "vael_fixture.h"

namespace corvane::test {
namespace {

// Calls ValueStore and AnnounceStore directly, with no network and no running clock: the
// announcement tests pass the time in as a number, so expiry can be checked to the exact step.
// Small helpers turn a number into a value, a record or an endpoint, which lets a test name the
// same entry again later. The mutable record tests share a fixture that signs and stores under one
// key. Each test builds up state in a single store, so the order of its puts is part of what it
// checks.
std::vector<uint8_t> bytes_of(uint32_t i) {
  return {static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i >> 16), 0x5A};
}

TEST(ValueStore, ImmutableValuesMustHashToTheirKey) {
  ValueStore store;
  const auto v = bytes_of(1);
  EXPECT_FALSE(store.store_immutable(test_key(1), v.data(), v.size()));
  // The key is the right hash here, so it is the empty value itself that is refused.
  EXPECT_FALSE(store.store_immutable(blake2b256(nullptr, 0), nullptr, 0));
  EXPECT_TRUE(store.store_immutable(blake2b256(v.data(), v.size()), v.data(), v.size()));
  std::vector<uint8_t> out;
  EXPECT_TRUE(store.load_immutable(blake2b256(v.data(), v.size()), &out));
  EXPECT_EQ(out, v);
  EXPECT_EQ(store.immutable_count(), 1u);
}

TEST(ValueStore, FullStoreDropsItsOldestKeyNeverTheNewOne) {
  ValueStore store(Key32{}, ValueStore::kCapacity);
  // Runs to kCapacity inclusive, one value more than fits. The last insert pushes out value 0
  // alone, and value 1 is then the oldest left.
  for (uint32_t i = 0; i <= ValueStore::kCapacity; ++i) {
    const auto v = bytes_of(i);
    ASSERT_TRUE(store.store_immutable(blake2b256(v.data(), v.size()), v.data(), v.size()));
  }
  EXPECT_EQ(store.immutable_count(), ValueStore::kCapacity);
  const auto first = bytes_of(0), second = bytes_of(1), last = bytes_of(ValueStore::kCapacity);
  EXPECT_FALSE(store.load_immutable(blake2b256(first.data(), first.size()), nullptr));
  EXPECT_TRUE(store.load_immutable(blake2b256(second.data(), second.size()), nullptr));
  EXPECT_TRUE(store.load_immutable(blake2b256(last.data(), last.size()), nullptr));
}

class MutableStoreTest : public ::testing::Test {
 protected:
  // Signs with signer when one is given but stores under keys_ in either case, so another pair
  // yields a signature that does not fit the key. Returns the store's code, 0 when the record is
  // accepted.
  uint32_t put(uint64_t seq, const std::string& text, const Ed25519KeyPair* signer = nullptr) {
    const Ed25519KeyPair& k = signer ? *signer : keys_;
    const auto* p = reinterpret_cast<const uint8_t*>(text.data());
    uint8_t sig[64];
    sign_mutable(ns_.mutable_put, seq, p, text.size(), k, sig);
    return store_.store_mutable(key_from(keys_.public_key), seq, p, text.size(), sig);
  }
  // Gives the held record as "seq:value", such as "4:a", so one comparison covers both parts.
  std::string stored() const {
    const MutableRecord* r = store_.load_mutable(blake2b256(key_from(keys_.public_key)));
    return r ? std::to_string(r->seq) + ":" + std::string(r->value.begin(), r->value.end()) : "none";
  }
  DhtNamespaces ns_ = DhtNamespaces::derive();
  // Must stay below ns_: members are initialised in the order they are declared, and the store
  // checks signatures in the namespace put() signs with.
  ValueStore store_{ns_.mutable_put};
  Ed25519KeyPair keys_ = test_keys(5);
};

TEST_F(MutableStoreTest, SequenceRules) {
  const Ed25519KeyPair other = test_keys(6);
  struct Case {
    uint64_t seq;
    const char* value;
    bool forged;
    uint32_t code;
    const char* after;
  } cases[] = {
      {4, "a", false, 0, "4:a"},  {4, "a", false, 0, "4:a"},  // same seq, same value: nothing changes
      {4, "b", false, 16, "4:a"},                             // same seq, another value
      {3, "c", false, 17, "4:a"},                             // lower seq
      {9, "d", false, 0, "9:d"},                              // higher seq replaces
      {10, "e", true, 16, "9:d"},                             // not signed by the key
  };
  // The cases run in order on one store, so each expected state builds on the one before. The
  // forged record has seq 10, above the held 9, which leaves the signature as the only ground for
  // refusing it.
  for (const Case& c : cases) {
    EXPECT_EQ(put(c.seq, c.value, c.forged ? &other : nullptr), c.code) << c.seq << c.value;
    EXPECT_EQ(stored(), c.after) << c.seq << c.value;
  }
}

// ---- announcements ----------------------------------------------------------------------------

PeerRecord rec(uint32_t i) {
  // The number goes into the first three key bytes, lowest first, so keys differ for values below
  // 2^24: 10099 gives 0x73, 0x27, 0.
  PeerRecord r;
  r.public_key = test_key(0);
  r.public_key[0] = static_cast<uint8_t>(i);
  r.public_key[1] = static_cast<uint8_t>(i >> 8);
  r.public_key[2] = static_cast<uint8_t>(i >> 16);
  r.public_key[31] = 1;
  return r;
}

// Varies the address and keeps the port, so different numbers are different hosts. 16 bits are
// used: 1000 gives the octets 3 and 232.
IPv4Address host(uint32_t i) {
  return IPv4Address::from(40, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i), 1, 5000);
}

TEST(AnnounceStore, RefreshesByKeyAndKeepsTheNewestFirst) {
  AnnounceStore s;
  const Key32 topic = test_key(7);
  EXPECT_EQ(s.put(topic, rec(1), host(1), 100), AnnounceStoreResult::kStored);
  EXPECT_EQ(s.put(topic, rec(2), host(2), 200), AnnounceStoreResult::kStored);
  EXPECT_EQ(s.put(topic, rec(1), host(1), 300), AnnounceStoreResult::kRefreshed);
  const HeldAnnouncement* out[4];
  ASSERT_EQ(s.newest(topic, 300, out, 4), 2);
  // Record 1 was stored first but refreshed at 300, which puts it ahead of record 2 from 200.
  EXPECT_EQ(out[0]->record.public_key, rec(1).public_key);
  EXPECT_EQ(out[1]->record.public_key, rec(2).public_key);
  // Moving to another endpoint moves the record and its count.
  EXPECT_EQ(s.put(topic, rec(1), host(3), 400), AnnounceStoreResult::kStored);
  EXPECT_EQ(s.endpoint_count(host(1)), 0);
  EXPECT_EQ(s.endpoint_count(host(3)), 1);
  // The move reported kStored, yet the total stays at two because the record under the old
  // endpoint is gone.
  EXPECT_EQ(s.size(), 2u);
  EXPECT_TRUE(s.remove(topic, rec(2).public_key));
  EXPECT_FALSE(s.remove(topic, rec(2).public_key));
  EXPECT_EQ(s.size(), 1u);
}

TEST(AnnounceStore, RecordsExpire) {
  AnnounceStore s;
  const Ed25519KeyPair k = test_keys(2);
  PeerRecord self;
  self.public_key = key_from(k.public_key);
  const Key32 target = blake2b256(self.public_key);
  s.put(target, self, host(1), 1000);
  ASSERT_NE(s.find_self(target, 1000 + AnnounceStore::kTtlMs - 1), nullptr);
  // A record lasts while its age is below kTtlMs and is gone at exactly that age. Both reads here
  // come before expire(), so they must check the age themselves; expire() then frees the entry and
  // its endpoint count.
  EXPECT_EQ(s.find_self(target, 1000 + AnnounceStore::kTtlMs), nullptr);
  const HeldAnnouncement* out[1];
  EXPECT_EQ(s.newest(target, 1000 + AnnounceStore::kTtlMs, out, 1), 0);
  s.expire(1000 + AnnounceStore::kTtlMs);
  EXPECT_EQ(s.size(), 0u);
  EXPECT_EQ(s.endpoint_count(host(1)), 0);
}

TEST(AnnounceStore, FullTargetGivesUpItsOldestRecord) {
  AnnounceStore s;
  const Key32 topic = test_key(8);
  // The times rise with i, which makes record 0 the oldest and the one that must give way.
  for (uint32_t i = 0; i < AnnounceStore::kMaxPerTarget; ++i) s.put(topic, rec(i), host(i), 100 + i);
  EXPECT_EQ(s.put(topic, rec(99), host(99), 500), AnnounceStoreResult::kReplaced);
  EXPECT_EQ(s.target_count(topic), AnnounceStore::kMaxPerTarget);
  const HeldAnnouncement* out[AnnounceStore::kMaxPerTarget];
  const int n = s.newest(topic, 500, out, AnnounceStore::kMaxPerTarget);
  for (int i = 0; i < n; ++i) EXPECT_NE(out[i]->record.public_key, rec(0).public_key);
}

TEST(AnnounceStore, FloodFromOneAddressStaysWithinItsBounds) {
  AnnounceStore s;
  const Key32 topic = test_key(9);
  for (uint32_t i = 0; i < 5; ++i) s.put(topic, rec(i), host(i), 10);  // five honest announcers
  for (uint32_t i = 100; i < 10100; ++i) {
    Key32 t = test_key(0);
    t[0] = static_cast<uint8_t>(i % 7 == 0 ? 9 : i);
    t[1] = static_cast<uint8_t>(i >> 8);
    // Every seventh record, 1428 of the 10000, is aimed at the topic; the others are spread over
    // other targets.
    if (i % 7 == 0) t = topic;
    // All these times are later than the honest records' 10, so dropping the oldest without regard
    // to the sender would push the honest ones out.
    s.put(t, rec(i), host(1000), 20 + i);
  }
  EXPECT_LE(s.endpoint_count(host(1000)), AnnounceStore::kMaxPerEndpoint);
  EXPECT_LE(s.size(), 5u + AnnounceStore::kMaxPerEndpoint);
  // The honest records of the flooded topic are all still there.
  const HeldAnnouncement* out[AnnounceStore::kMaxPerTarget];
  const int n = s.newest(topic, 20000, out, AnnounceStore::kMaxPerTarget);
  int honest = 0, flood = 0;
  // The conditional picks which of the two counters is incremented.
  for (int i = 0; i < n; ++i) (out[i]->from == host(1000) ? flood : honest)++;
  EXPECT_EQ(honest, 5);
  EXPECT_LE(flood, AnnounceStore::kMaxPerEndpointPerTarget);
}

TEST(AnnounceStore, FullStoreRefusesNewKeysButTakesRefreshes) {
  AnnounceStore s(3);
  for (uint32_t i = 0; i < 3; ++i) s.put(test_key(static_cast<uint8_t>(i)), rec(i), host(i), 10);
  // A full store turns a new key away, unlike a full target, which gives up its oldest record. A
  // refresh takes no extra room and still works.
  EXPECT_EQ(s.put(test_key(50), rec(50), host(50), 20), AnnounceStoreResult::kRefusedFull);
  EXPECT_EQ(s.put(test_key(1), rec(1), host(1), 30), AnnounceStoreResult::kRefreshed);
  EXPECT_EQ(s.target_count(test_key(50)), 0);
  EXPECT_EQ(s.size(), 3u);
}

TEST(AnnounceStore, LoopbackEndpointsAreToldApartByPort) {
  AnnounceStore s;
  const Key32 topic = test_key(10);
  // All twelve share one address. If the port were ignored, they would fall under the limits of a
  // single endpoint.
  for (uint16_t p = 1; p <= 12; ++p) s.put(topic, rec(p), IPv4Address::from(127, 0, 0, 1, p), 10);
  EXPECT_EQ(s.target_count(topic), 12);
}

}  // namespace
}  // namespace corvane::test
