// A flood of PEER_HANDSHAKE requests from many addresses at a listening node: garbage, openings for
// another key, wrong modes, undecodable values, valid openings from strangers' identities and
// copies of those openings sent again from every other address. A legitimate client keeps
// completing handshakes with the node through the flood; the node's handshake state stays within
// its pool and its memory of recent openings, and no bogus request costs more than one
// Diffie-Hellman.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>

#include "dht/handshake_message.h"
#include "hostile/crypto_counters.h"
#include "hostile/sim_attackers.h"
#include "secure/noise_ik.h"
#include "testkit/sim_vaeldht_network.h"

namespace corvane::hostile {
namespace {

using testkit::SimLink;
using testkit::SimVaelNetwork;
using testkit::SimVaelNode;

std::vector<uint8_t> handshake_value(HandshakeMode mode, const std::vector<uint8_t>& noise) {
  HandshakeMessage m;
  m.mode = static_cast<uint64_t>(mode);
  m.noise = noise;
  return encode_handshake_message(m);
}

// A Noise IK opening to `server` by a fresh identity.
std::vector<uint8_t> opening_to(const Key32& server) {
  NoiseIK n;
  n.init(true, NoiseIK::generate_keypair(), DhtNamespaces::derive().peer_handshake.data(), server.data());
  dht_msg::NoisePayload p;
  p.firewall = 1;
  return n.write_message(dht_msg::encode_noise_payload(p));
}

// Handshake answers (REPLY responses or FROM_SERVER requests) among what the attackers received.
int handshake_answers(const SimAttackers& evil) {
  int n = 0;
  for (const auto& a : evil.answers) {
    DhtResponse res;
    DhtRequest req;
    HandshakeMessage m;
    if (decode_response(a.bytes.data(), a.bytes.size(), a.from, &res) == DecodeResult::kOk) {
      n += res.value && decode_handshake_message(res.value, res.value_len, &m);

    } else if (decode_request(a.bytes.data(), a.bytes.size(), a.from, &req) == DecodeResult::kOk) {
      n += req.command == dht_cmd::kPeerHandshake;
    }
  }
  return n;
}

enum Kind { kGarbage, kWrongKey, kCopy, kUndecodable, kWrongMode, kKinds };

TEST(HostileDht, HandshakeFloodFromManyAddressesLeavesRoomForARealClient) {
  SimVaelNetwork sim(31, SimLink{.delay_ms = 20});
  sim.build(12, 0, 0, 20000);
  SimVaelNode* server = sim.node(5);
  SimVaelNode* client = sim.node(9);
  server->dht().listen();
  server->rearm();
  sim.net().run_for(2000);

  const Key32 server_key = server->public_key();
  const Key32 target = server->dht().self_target();
  std::mt19937_64 rng(5);
  // Valid openings by strangers: opening j is first sent by attacker j, then copied from the
  // addresses of the others.
  constexpr int kOpenings = 40;
  std::vector<std::vector<uint8_t>> openings;
  for (int i = 0; i < kOpenings; ++i) openings.push_back(opening_to(server_key));
  const std::vector<uint8_t> other_key_opening = opening_to(key_from(NoiseIK::generate_keypair().public_key));

  SimAttackers evil(sim.net(), 300);
  uint64_t sent_of[kKinds] = {};
  int max_slots = 0;
  constexpr int kPerTick = 10;  // every 50 ms: 200 requests a second
  constexpr uint64_t kFloodMs = 40000;
  const uint64_t flood_end = sim.net().now() + kFloodMs;
  uint64_t counter = 0, copies = 0;
  std::function<void()> flood = [&] {
    for (int i = 0; i < kPerTick; ++i, ++counter) {
      int who = kOpenings + int(counter % uint64_t(evil.size() - kOpenings));
      const Kind kind = Kind(counter % kKinds);
      std::vector<uint8_t> value;
      switch (kind) {
        case kGarbage:
          value = handshake_value(HandshakeMode::kFromClient, random_bytes(rng, 80 + rng() % 120));
          break;
        case kWrongKey:
          value = handshake_value(HandshakeMode::kFromClient, other_key_opening);
          break;
        case kCopy: {
          const size_t which = copies++ % kOpenings;
          if (copies <= kOpenings) who = int(which);
          value = handshake_value(HandshakeMode::kFromClient, openings[which]);
          break;
        }
        case kUndecodable:
          value = random_bytes(rng, 1 + rng() % 40);
          value[0] = 0xFF;
          break;
        default:
          value = handshake_value(rng() % 2 ? HandshakeMode::kFromServer : HandshakeMode::kReply,
                                  openings[rng() % kOpenings]);
          break;
      }
      evil.request(who, server->address(), dht_cmd::kPeerHandshake, &target, value);
      ++sent_of[kind];
    }
    max_slots = std::max(max_slots, server->dht().handshake_count());
    if (sim.net().now() + 50 < flood_end) sim.net().schedule(sim.net().now() + 50, flood);
  };
  CryptoMeter meter;
  sim.net().schedule(sim.net().now() + 1, flood);

  // The real client opens a handshake every 9 s through the flood; each must complete.
  int legit_done = 0;
  for (int round = 0; round < 4; ++round) {
    sim.net().run_for(round == 0 ? 3000 : 9000);
    const size_t before = client->completed_handshakes.size();
    const uint32_t id = client->dht().send_handshake(server_key, server->address());
    ASSERT_NE(id, 0u) << "round " << round;
    client->rearm();
    ASSERT_TRUE(sim.run_until([&] { return client->completed_handshakes.size() > before; }, 8000))
        << "round " << round << ": the real client's handshake did not complete";
    EXPECT_EQ(client->completed_handshakes.back(), id);
    ++legit_done;
  }
  sim.net().run_until(flood_end + 1000);
  const CryptoCounts spent = meter.spent();

  EXPECT_EQ(legit_done, 4);
  uint64_t bogus = 0;
  for (uint64_t n : sent_of) bogus += n;
  EXPECT_GE(bogus, 7000u);
  // Memory: the pool's 16 slots and the fixed memory of recent openings.
  EXPECT_LE(max_slots, HandshakePool::kSlots);
  EXPECT_LE(server->dht().opening_memory().count(sim.net().now()), OpeningMemory::kEntries);
  // Answers: one per distinct valid opening (a second once the first is forgotten after 30 s), none
  // for copies from other addresses, garbage or wrong modes.
  const uint64_t remembered_for = OpeningMemory::kKeepMs;
  const int answer_rounds = int((kFloodMs + remembered_for - 1) / remembered_for);
  EXPECT_LE(handshake_answers(evil), kOpenings * answer_rounds);
  // Work: a bogus opening costs at most the one Diffie-Hellman that shows it is not for us; a copy
  // of one already answered costs none. Each real handshake (ours or a stranger's first use of an
  // opening) costs four on each side that takes part.
  const uint64_t real_handshakes = uint64_t(kOpenings * answer_rounds + legit_done);
  EXPECT_LE(spent.ed25519_dh, sent_of[kGarbage] + sent_of[kWrongKey] + 8 * real_handshakes)
      << "garbage " << sent_of[kGarbage] << ", wrong key " << sent_of[kWrongKey] << ", copies " << sent_of[kCopy];
  EXPECT_EQ(spent.verifies, 0u);
  std::fprintf(stderr,
               "[hostile] handshake flood: %llu bogus requests from %d addresses in %llu s, %d real handshakes, "
               "max %d slots, %d openings remembered, %d answers to attackers, %llu DH in all\n",
               (unsigned long long)bogus, evil.size(), (unsigned long long)(kFloodMs / 1000), legit_done, max_slots,
               server->dht().opening_memory().count(sim.net().now()), handshake_answers(evil),
               (unsigned long long)spent.ed25519_dh);
}

// Copies of one opening: its sender's retransmission gets the first answer again, byte for byte,
// and costs no Diffie-Hellman; copies from other addresses get nothing.
TEST(HostileDht, CopiedOpeningIsAnsweredOnlyToItsSenderAndOnlyOnce) {
  SimVaelNetwork sim(32, SimLink{.delay_ms = 20});
  sim.build(6, 0, 0, 10000);
  SimVaelNode* server = sim.node(4);
  server->dht().listen();
  server->rearm();
  sim.net().run_for(1000);
  SimAttackers evil(sim.net(), 20);
  const Key32 target = server->dht().self_target();
  const std::vector<uint8_t> value = handshake_value(HandshakeMode::kFromClient, opening_to(server->public_key()));
  evil.request(0, server->address(), dht_cmd::kPeerHandshake, &target, value);
  sim.net().run_for(200);
  ASSERT_EQ(handshake_answers(evil), 1);
  ASSERT_EQ(server->completed_handshakes.size(), 1u);
  CryptoMeter meter;
  for (int i = 1; i < evil.size(); ++i) evil.request(i, server->address(), dht_cmd::kPeerHandshake, &target, value);
  evil.request(0, server->address(), dht_cmd::kPeerHandshake, &target, value);
  sim.net().run_for(200);
  EXPECT_EQ(meter.spent().ed25519_dh, 0u);
  ASSERT_EQ(handshake_answers(evil), 2);
  EXPECT_EQ(evil.answers.back().attacker, 0);
  DhtResponse first, again;
  const auto& a0 = evil.answers.front();
  const auto& a1 = evil.answers.back();
  ASSERT_EQ(decode_response(a0.bytes.data(), a0.bytes.size(), a0.from, &first), DecodeResult::kOk);
  ASSERT_EQ(decode_response(a1.bytes.data(), a1.bytes.size(), a1.from, &again), DecodeResult::kOk);
  EXPECT_EQ(std::vector<uint8_t>(first.value, first.value + first.value_len),
            std::vector<uint8_t>(again.value, again.value + again.value_len));
  EXPECT_EQ(server->completed_handshakes.size(), 1u) << "no second handshake for the same opening";
  EXPECT_EQ(server->dht().handshake_count(), 1);
}

// Through a relay every copy comes from the relay's address: one for the same client is its
// retransmission, passed on by the relay, and gets the same answer; one that names another client
// is a replay and gets nothing.
TEST(HostileDht, CopiedOpeningThroughARelayIsAnsweredOnlyForItsClient) {
  SimVaelNetwork sim(33, SimLink{.delay_ms = 20});
  sim.build(6, 0, 0, 10000);
  SimVaelNode* server = sim.node(4);
  server->dht().listen();
  server->rearm();
  sim.net().run_for(1000);
  SimAttackers relay(sim.net(), 1);
  const Key32 target = server->dht().self_target();
  const std::vector<uint8_t> opening = opening_to(server->public_key());
  auto relayed = [&](uint8_t client_octet) {
    HandshakeMessage m;
    m.mode = static_cast<uint64_t>(HandshakeMode::kFromRelay);
    m.noise = opening;
    m.has_peer_address = true;
    m.peer_address = IPv4Address::from(60, 0, 0, client_octet, 5000);
    return encode_handshake_message(m);
  };
  relay.request(0, server->address(), dht_cmd::kPeerHandshake, &target, relayed(1));
  sim.net().run_for(200);
  ASSERT_EQ(handshake_answers(relay), 1);
  CryptoMeter meter;
  for (uint8_t c = 2; c < 20; ++c) relay.request(0, server->address(), dht_cmd::kPeerHandshake, &target, relayed(c));
  sim.net().run_for(200);
  EXPECT_EQ(handshake_answers(relay), 1) << "copies naming other clients get nothing";
  relay.request(0, server->address(), dht_cmd::kPeerHandshake, &target, relayed(1));
  sim.net().run_for(200);
  EXPECT_EQ(handshake_answers(relay), 2) << "the client's retransmission is answered again";
  EXPECT_EQ(meter.spent().ed25519_dh, 0u);
  EXPECT_EQ(server->completed_handshakes.size(), 1u);
}

}  // namespace
}  // namespace corvane::hostile
