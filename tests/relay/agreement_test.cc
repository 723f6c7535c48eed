// Agreeing on a relay inside the handshake: the server's answer to the client's offer, and a
// handshake through the simulated DHT after which both ends hold the same relay and token.
#include <gtest/gtest.h>

#include <map>

#include "relay/relay_agreement.h"
#include "relay/relay_messages.h"
#include "testkit/sim_vaeldht_network.h"

namespace corvane {
namespace {

// Fills the whole key with one byte, so two keys are equal exactly when their bytes are.
Key32 key(uint8_t b) {
  Key32 k;
  k.fill(b);
  return k;
}

TEST(RelayAgreement, ServerEchoesAKnownRelayAndOtherwiseOffersItsOwn) {
  const uint64_t now = 5000;
  RelayDirectory known;
  // key(1) was seen later than key(2), so it is the server's own choice when nothing else decides.
  // The echo case offers key(2) for that reason: an answer of key(1) would show that the offer was
  // ignored.
  known.add(key(1), IPv4Address::from(20, 0, 0, 1, 1), now);
  known.add(key(2), IPv4Address::from(20, 0, 0, 2, 1), now - 1);
  RelayDirectory empty;
  const Key32 client_token = key(0x71), fresh = key(0x72);
  const Key32 exclude[] = {key(9), key(8)};  // the server's own key and the client's
  // The expected token tells whose relay won: the client's token stays with the client's offer,
  // and the fresh one comes with a relay the server chose.
  struct Case {
    const char* name;
    bool offer;
    Key32 offered;
    const RelayDirectory* dir;
    bool named;
    Key32 relay;
    Key32 token;
  } cases[] = {
      {"known relay echoed", true, key(2), &known, true, key(2), client_token},
      {"unknown relay: the server's own choice", true, key(5), &known, true, key(1), fresh},
      {"the server itself is no relay for this", true, key(9), &known, true, key(1), fresh},
      {"no offer: the server's own choice", false, {}, &known, true, key(1), fresh},
      {"nothing known: the client's offer all the same", true, key(5), &empty, true, key(5), client_token},
      {"nothing known, no offer: no relay", false, {}, &empty, false, {}, {}},
      {"nothing known, offer of the server itself: no relay", true, key(9), &empty, false, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dht_msg::NoisePayload client, server;
    if (c.offer) write_relay_offer(c.offered, client_token, &client);
    EXPECT_EQ(answer_relay_offer(client, *c.dir, nullptr, exclude, 2, now, fresh, &server), c.named);
    AgreedRelay agreed;
    ASSERT_EQ(agreed_relay(server, &agreed), c.named);
    // Without an agreed relay there is no key or token to compare.
    if (!c.named) continue;
    EXPECT_EQ(agreed.relay_key, c.relay);
    EXPECT_EQ(agreed.token, c.token);
  }
  // Offers of its own prefer the node the handshake came through.
  dht_msg::NoisePayload none, server;
  // The address of key(2), the older entry. Being the way the handshake came outweighs the later
  // sighting of key(1), which won in the table above.
  const IPv4Address through = IPv4Address::from(20, 0, 0, 2, 1);
  ASSERT_TRUE(answer_relay_offer(none, known, &through, nullptr, 0, now, fresh, &server));
  EXPECT_EQ(key_from(server.relay_public_key), key(2));
}

// Both ends run the agreement from their payload callbacks: a writes an offer, b answers it, and
// the result is read at each end from what b wrote.
TEST(RelayAgreement, BothEndsOfADhtHandshakeHoldTheSameRelayAndToken) {
  using testkit::SimVaelNode;
  testkit::SimVaelNetwork sim(41, testkit::SimLink{.delay_ms = 20});
  sim.build(40, 0, 0);
  SimVaelNode* a = sim.node(10);
  SimVaelNode* b = sim.node(30);
  SimVaelNode* relay = sim.node(20);
  // Each end's directory knows the relay (in the transport, from lookups of the relay topic).
  RelayDirectory dir_a, dir_b;
  dir_a.add(relay->public_key(), relay->address(), sim.net().now());
  dir_b.add(relay->public_key(), relay->address(), sim.net().now());
  const Key32 offered_token = make_relay_token();
  dht_msg::NoisePayload b_wrote;
  a->dht().on_own_payload = [&](const DhtHandshake& slot, const dht_msg::NoisePayload*, dht_msg::NoisePayload* own) {
    // A relay has to be a third node, so each end excludes itself and the other. If nothing is
    // left to choose, a sends no offer.
    const Key32 ex[] = {a->public_key(), slot.remote_public_key};
    const RelayCandidate* c = dir_a.choose(&slot.remote_address, ex, 2, sim.net().now());
    if (c) write_relay_offer(c->public_key, offered_token, own);
  };
  b->dht().on_own_payload = [&](const DhtHandshake& slot, const dht_msg::NoisePayload* client,
                                dht_msg::NoisePayload* own) {
    const Key32 ex[] = {b->public_key(), slot.remote_public_key};
    answer_relay_offer(*client, dir_b, &slot.remote_address, ex, 2, sim.net().now(), make_relay_token(), own);
    // Kept as b's own view of the agreement; a's view comes from the payload it received in its
    // handshake slot.
    b_wrote = *own;
  };
  b->dht().listen();
  b->rearm();
  sim.net().run_for(3000);
  const uint32_t id = a->dht().send_handshake(b->public_key(), b->address());
  ASSERT_NE(id, 0u);
  a->rearm();
  // Both ends must have finished, since a's slot and b's copy are both read below. The limit is in
  // simulated time.
  ASSERT_TRUE(
      sim.run_until([&] { return !a->completed_handshakes.empty() && !b->completed_handshakes.empty(); }, 30000));
  const DhtHandshake* slot = a->dht().handshake(id);
  ASSERT_NE(slot, nullptr);
  ASSERT_TRUE(slot->has_remote_payload);
  AgreedRelay at_a, at_b;
  ASSERT_TRUE(agreed_relay(slot->remote_payload, &at_a));
  ASSERT_TRUE(agreed_relay(b_wrote, &at_b));
  EXPECT_EQ(at_a.relay_key, relay->public_key());
  EXPECT_EQ(at_a.relay_key, at_b.relay_key);
  // b's directory knows the offered relay, so b echoes the offer with a's token, and the token b
  // made for its own choice stays unused.
  EXPECT_EQ(at_a.token, offered_token);
  EXPECT_EQ(at_a.token, at_b.token);
}

}  // namespace
}  // namespace corvane
