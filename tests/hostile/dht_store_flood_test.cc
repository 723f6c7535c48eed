// Floods at the storage commands of every node of a small DHT: ANNOUNCEs without tokens, with
// stale or made-up tokens, with good tokens but bad signatures or signatures for another node,
// and MUTABLE_PUTs with stale tokens, bad signatures or a signer's old records. Meanwhile a peer
// behind a NAT announces a topic that another node looks up, and a writer updates a mutable value
// that a reader fetches. Nothing bogus is stored, a signature is checked only once a token has
// passed, and the legitimate work succeeds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <random>

#include "dht/announcement.h"
#include "dht/mutable_record.h"
#include "hostile/crypto_counters.h"
#include "hostile/sim_attackers.h"
#include "testkit/sim_vaeldht_network.h"

namespace corvane::hostile {
namespace {

using testkit::SimLink;
using testkit::SimVaelNetwork;
using testkit::SimVaelNode;

std::vector<uint8_t> text(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

Key32 random_key(std::mt19937_64& rng) {
  Key32 k;
  for (auto& b : k) b = uint8_t(rng());
  return k;
}

// The nodes an attacker on the open network can reach (not those behind NATs).
std::vector<SimVaelNode*> reachable(SimVaelNetwork& sim) {
  std::vector<SimVaelNode*> out;
  for (size_t i = 0; i < sim.size(); ++i) {
    if (sim.node(i)->placement() == SimVaelNode::Placement::kOpen) out.push_back(sim.node(i));
  }
  return out;
}

// Tokens node `n` of `targets` gave each attacker: made now, stale once two rotations have passed.
std::vector<std::vector<Key32>> tokens_now(const std::vector<SimVaelNode*>& targets, const SimAttackers& evil) {
  std::vector<std::vector<Key32>> out(targets.size());
  for (size_t n = 0; n < targets.size(); ++n) {
    for (int i = 0; i < evil.size(); ++i) {
      Key32 t;
      targets[n]->rpc().make_token(evil.address(i), t.data());
      out[n].push_back(t);
    }
  }
  return out;
}

// Runs `fn` every `every_ms` until `end`. Each scheduled event owns the step; the step itself
// holds only a weak reference, so nothing is left behind once the last one has run.
void repeat(testkit::SimNetwork& net, uint64_t every_ms, uint64_t end, std::function<void()> fn) {
  auto step = std::make_shared<std::function<void()>>();
  std::weak_ptr<std::function<void()>> weak = step;
  *step = [&net, every_ms, end, fn, weak] {
    fn();
    std::shared_ptr<std::function<void()>> self = weak.lock();
    if (self && net.now() + every_ms < end) net.schedule(net.now() + every_ms, [self] { (*self)(); });
  };
  net.schedule(net.now() + 1, [step] { (*step)(); });
}

bool found(const SimVaelNode* n, uint32_t qid, const Key32& key) {
  return std::any_of(n->found.begin(), n->found.end(),
                     [&](const auto& f) { return f.qid == qid && f.peer.public_key == key; });
}

bool finished(const SimVaelNode* n, uint32_t qid) {
  return std::find(n->finished.begin(), n->finished.end(), qid) != n->finished.end();
}

// A node whose tick comes two periods late must not take a token from before both rotations: it
// used to rotate once and so accepted such a token for another period.
TEST(HostileDht, TokenFromTwoPeriodsBackIsRefusedWhenTheTickComesLate) {
  TokenSecrets t;
  const auto who = IPv4Address::from(50, 0, 0, 1, 30000);
  t.tick(10000);
  uint8_t token[32];
  t.make(who, token);
  t.tick(10000 + 2 * TokenSecrets::kRotateMs + 500);  // the first tick since
  EXPECT_FALSE(t.check(who, token));
  uint8_t fresh[32];
  t.make(who, fresh);
  t.tick(10000 + 3 * TokenSecrets::kRotateMs + 500);  // on time: one rotation
  EXPECT_TRUE(t.check(who, fresh));
}

enum AnnounceKind { kNoToken, kMadeUpToken, kStaleToken, kBadSignature, kForAnotherNode, kAnnounceKinds };

TEST(HostileDht, AnnounceFloodWithBadTokensAndSignaturesStoresNothing) {
  SimVaelNetwork sim(41, SimLink{.delay_ms = 20});
  sim.build(20, 2, 0, 20000);
  std::mt19937_64 rng(3);
  const Key32 topic = random_key(rng);
  SimVaelNode* announcer = nullptr;
  for (size_t i = 0; i < sim.size() && !announcer; ++i) {
    if (sim.node(i)->placement() != SimVaelNode::Placement::kOpen) announcer = sim.node(i);
  }
  ASSERT_NE(announcer, nullptr);
  SimVaelNode* finder = sim.node(4);

  SimAttackers evil(sim.net(), 300);
  const DhtNamespaces ns = DhtNamespaces::derive();
  const Ed25519KeyPair evil_keys = Ed25519KeyPair::from_seed(std::vector<uint8_t>(32, 9).data());
  const std::vector<SimVaelNode*> targets = reachable(sim);
  // Tokens the attackers were given a while ago (more than two rotations back). The nodes are not
  // woken for them, so the first tick that sees them stale comes two periods late.
  const std::vector<std::vector<Key32>> stale = tokens_now(targets, evil);
  sim.net().run_for(2 * TokenSecrets::kRotateMs + 1000);

  uint64_t sent_of[kAnnounceKinds] = {};
  uint64_t counter = 0;
  CryptoMeter meter;
  constexpr uint64_t kFloodMs = 30000;
  const uint64_t end = sim.net().now() + kFloodMs;
  repeat(sim.net(), 20, end, [&] {
    for (int i = 0; i < 8; ++i, ++counter) {
      const int who = int(counter % uint64_t(evil.size()));
      const size_t n = size_t(counter / 7) % targets.size();
      SimVaelNode* node = targets[n];
      const AnnounceKind kind = AnnounceKind(counter % kAnnounceKinds);
      Key32 token;
      node->rpc().make_token(evil.address(who), token.data());
      const Key32 node_id = node->rpc().own_id();
      std::vector<uint8_t> value;
      switch (kind) {
        case kNoToken:
          value = make_announcement(ns.announce, topic, node_id, Key32{}, evil_keys);
          evil.request(who, node->address(), dht_cmd::kAnnounce, &topic, value);
          break;
        case kMadeUpToken: {
          const Key32 made_up = random_key(rng);
          value = make_announcement(ns.announce, topic, node_id, made_up, evil_keys);
          evil.request(who, node->address(), dht_cmd::kAnnounce, &topic, value, &made_up);
          break;
        }
        case kStaleToken:
          value = make_announcement(ns.announce, topic, node_id, stale[n][size_t(who)], evil_keys);
          evil.request(who, node->address(), dht_cmd::kAnnounce, &topic, value, &stale[n][size_t(who)]);
          break;
        case kBadSignature: {
          Announcement a;
          value = make_announcement(ns.announce, topic, node_id, token, evil_keys);
          decode_announcement(value.data(), value.size(), &a);
          for (auto& b : a.signature) b = uint8_t(rng());
          value = encode_announcement(a);
          evil.request(who, node->address(), dht_cmd::kAnnounce, &topic, value, &token);
          break;
        }
        default:  // signed properly, but for another node and its token
          value = make_announcement(ns.announce, topic, random_key(rng), random_key(rng), evil_keys);
          evil.request(who, node->address(), dht_cmd::kAnnounce, &topic, value, &token);
          break;
      }
      ++sent_of[kind];
    }
  });

  // The real work, during the flood.
  sim.net().run_for(2000);
  ASSERT_TRUE(announcer->dht().join_topic(topic, true, false));
  announcer->rearm();
  sim.net().run_for(8000);
  const uint32_t qid = finder->dht().lookup(topic);
  ASSERT_NE(qid, 0u);
  finder->rearm();
  ASSERT_TRUE(sim.run_until([&] { return finished(finder, qid); }, 30000));
  EXPECT_TRUE(found(finder, qid, announcer->public_key())) << "the real announcer is found through the flood";
  sim.net().run_until(end + 100);
  const CryptoCounts spent = meter.spent();

  // Nothing of the attackers is held anywhere; the real announcement is.
  size_t held = 0, evil_held = 0;
  for (size_t n = 0; n < sim.size(); ++n) {
    const AnnounceStore& s = sim.node(n)->dht().announce_store();
    held += s.size();
    const HeldAnnouncement* recs[AnnounceStore::kMaxPerTarget];
    const int k = s.newest(topic, sim.net().now(), recs, AnnounceStore::kMaxPerTarget);
    for (int i = 0; i < k; ++i) evil_held += recs[i]->record.public_key == key_from(evil_keys.public_key);
  }
  EXPECT_EQ(evil_held, 0u);
  EXPECT_GT(held, 0u);
  uint64_t refused = 0, bogus = 0;
  for (SimVaelNode* t : targets) refused += t->dht().stats().announcements_refused;
  for (uint64_t s : sent_of) bogus += s;
  EXPECT_GE(refused, bogus);
  // Work: a signature is checked only for requests whose token passed (bad signature, signed for
  // another node); the rest cost two keyed hashes. The real announcement's checks come on top.
  const uint64_t checked = sent_of[kBadSignature] + sent_of[kForAnotherNode];
  EXPECT_LE(spent.verifies, checked + 4 * sim.size()) << "of " << bogus << " bogus announcements";
  EXPECT_GE(spent.verifies, checked);
  std::fprintf(stderr,
               "[hostile] announce flood: %llu bogus ANNOUNCEs at %zu nodes in %llu s, %llu signature checks "
               "(%llu had a good token), %zu records held, none of them bogus\n",
               (unsigned long long)bogus, sim.size(), (unsigned long long)(kFloodMs / 1000),
               (unsigned long long)spent.verifies, (unsigned long long)checked, held);
}

// Valid announcements (own keys, good tokens, good signatures) from many addresses, for one topic
// and for many: the holder keeps each within the store's bounds, whatever the number of senders.
TEST(HostileDht, ValidAnnouncementsFromManyAddressesStayWithinTheStoreBounds) {
  SimVaelNetwork sim(43, SimLink{.delay_ms = 20});
  sim.build(6, 0, 0, 10000);
  SimVaelNode* holder = sim.node(4);
  SimAttackers evil(sim.net(), 300);
  std::mt19937_64 rng(6);
  const DhtNamespaces ns = DhtNamespaces::derive();
  const Key32 topic = random_key(rng);
  size_t max_size = 0;
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < evil.size(); ++i) {
      const Ed25519KeyPair keys = Ed25519KeyPair::from_seed(random_key(rng).data());
      Key32 token;
      holder->rpc().make_token(evil.address(i), token.data());
      const Key32 t = i % 2 ? topic : random_key(rng);
      evil.request(i, holder->address(), dht_cmd::kAnnounce, &t,
                   make_announcement(ns.announce, t, holder->rpc().own_id(), token, keys), &token);
    }
    sim.net().run_for(200);
    max_size = std::max(max_size, holder->dht().announce_store().size());
  }
  const AnnounceStore& s = holder->dht().announce_store();
  EXPECT_EQ(s.target_count(topic), AnnounceStore::kMaxPerTarget);
  for (int i = 0; i < evil.size(); ++i) EXPECT_LE(s.endpoint_count(evil.address(i)), AnnounceStore::kMaxPerEndpoint);
  EXPECT_LE(max_size, AnnounceStore::kCapacity);
  EXPECT_LE(max_size, size_t(3 * evil.size()));
  std::fprintf(stderr, "[hostile] valid announcements: %d from %d addresses, %zu held (%d under the shared topic)\n",
               3 * evil.size(), evil.size(), max_size, s.target_count(topic));
}

enum PutKind { kStalePut, kBadSignaturePut, kOldRecord, kPutKinds };

TEST(HostileDht, MutablePutsWithStaleTokensChangeNoStore) {
  SimVaelNetwork sim(42, SimLink{.delay_ms = 20});
  sim.build(20, 0, 0, 20000);
  std::mt19937_64 rng(4);
  SimVaelNode* writer = sim.node(6);
  SimVaelNode* reader = sim.node(17);
  const DhtNamespaces ns = DhtNamespaces::derive();
  const Key32 writer_key = writer->public_key();
  const Key32 writer_target = blake2b256(writer_key);
  // The writer's first version, which the attackers keep to send again later.
  ASSERT_NE(writer->dht().mutable_put(text("version 1"), 1), 0u);
  writer->rearm();
  ASSERT_TRUE(sim.run_until([&] { return writer->mutable_puts.size() == 1; }, 30000));
  const std::vector<uint8_t> v1 = text("version 1");
  uint8_t sig1[64];
  sign_mutable(ns.mutable_put, 1, v1.data(), v1.size(), writer->keys(), sig1);
  const std::vector<uint8_t> old_record = encode_mutable_put(writer_key, 1, v1.data(), v1.size(), sig1);

  SimAttackers evil(sim.net(), 300);
  const std::vector<SimVaelNode*> targets = reachable(sim);
  const std::vector<std::vector<Key32>> stale = tokens_now(targets, evil);
  sim.net().run_for(2 * TokenSecrets::kRotateMs + 1000);
  // Attackers' own signed records, valid but for the token: each under a key of its own.
  std::vector<Ed25519KeyPair> evil_keys;
  std::vector<std::vector<uint8_t>> signed_puts;
  for (int i = 0; i < 64; ++i) {
    evil_keys.push_back(Ed25519KeyPair::from_seed(random_key(rng).data()));
    const std::vector<uint8_t> v = text("spam " + std::to_string(i));
    uint8_t sig[64];
    sign_mutable(ns.mutable_put, 7, v.data(), v.size(), evil_keys.back(), sig);
    signed_puts.push_back(encode_mutable_put(key_from(evil_keys.back().public_key), 7, v.data(), v.size(), sig));
  }

  uint64_t sent_of[kPutKinds] = {};
  uint64_t counter = 0;
  CryptoMeter meter;
  constexpr uint64_t kFloodMs = 30000;
  const uint64_t end = sim.net().now() + kFloodMs;
  repeat(sim.net(), 20, end, [&] {
    for (int i = 0; i < 8; ++i, ++counter) {
      const int who = int(counter % uint64_t(evil.size()));
      const size_t n = size_t(counter / 3) % targets.size();
      SimVaelNode* node = targets[n];
      const PutKind kind = PutKind(counter % kPutKinds);
      if (kind == kStalePut) {
        const size_t j = size_t(counter) % signed_puts.size();
        const Key32 t = blake2b256(key_from(evil_keys[j].public_key));
        evil.request(who, node->address(), dht_cmd::kMutablePut, &t, signed_puts[j], &stale[n][size_t(who)]);
      } else {
        Key32 token;
        node->rpc().make_token(evil.address(who), token.data());
        std::vector<uint8_t> v = old_record;
        if (kind == kBadSignaturePut) v.back() ^= 0x55;
        evil.request(who, node->address(), dht_cmd::kMutablePut, &writer_target, v, &token);
      }
      ++sent_of[kind];
    }
  });

  sim.net().run_for(3000);
  ASSERT_NE(writer->dht().mutable_put(text("version 2"), 2), 0u);
  writer->rearm();
  ASSERT_TRUE(sim.run_until([&] { return writer->mutable_puts.size() == 2; }, 30000));
  EXPECT_TRUE(writer->mutable_puts.back());
  std::vector<size_t> latest;  // the nodes that took version 2
  for (size_t n = 0; n < sim.size(); ++n) {
    const MutableRecord* r = sim.node(n)->dht().value_store().load_mutable(writer_target);
    if (r && r->seq == 2) latest.push_back(n);
  }
  EXPECT_FALSE(latest.empty());
  sim.net().run_for(5000);
  reader->dht().mutable_get(writer_key, 0);  // 0 when its own store answered at once
  reader->rearm();
  ASSERT_TRUE(sim.run_until([&] { return !reader->mutable_gets.empty(); }, 30000));
  EXPECT_EQ(reader->mutable_gets[0].seq, 2u);
  EXPECT_EQ(reader->mutable_gets[0].value, text("version 2"));
  sim.net().run_until(end + 100);
  const CryptoCounts spent = meter.spent();

  // No store took an attacker's record, and none that held version 2 went back to version 1 (a
  // node that never had a record of the writer may take the old, validly signed one: records
  // carry no time).
  size_t records = 0;
  for (size_t n = 0; n < sim.size(); ++n) {
    const ValueStore& s = sim.node(n)->dht().value_store();
    records += s.mutable_count();
    EXPECT_LE(s.mutable_count(), 1u) << "node " << n;
  }
  for (size_t n : latest) EXPECT_EQ(sim.node(n)->dht().value_store().load_mutable(writer_target)->seq, 2u);
  EXPECT_GT(records, 0u);
  // Work: stale tokens stop a put before its signature is looked at.
  const uint64_t checked = sent_of[kBadSignaturePut] + sent_of[kOldRecord];
  EXPECT_LE(spent.verifies, checked + 4 * sim.size());
  std::fprintf(stderr,
               "[hostile] mutable put flood: %llu stale-token, %llu bad-signature and %llu old-record MUTABLE_PUTs, "
               "%llu signature checks, %zu records held (the writer's alone)\n",
               (unsigned long long)sent_of[kStalePut], (unsigned long long)sent_of[kBadSignaturePut],
               (unsigned long long)sent_of[kOldRecord], (unsigned long long)spent.verifies, records);
}

}  // namespace
}  // namespace corvane::hostile
