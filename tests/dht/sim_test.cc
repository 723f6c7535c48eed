// VaelDht networks on the simulated network: values stored on one node and found from another,
// handshakes through the DHT, peers behind NATs found and reached through their holders, and
// topics announced from behind NATs found by lookups from anywhere.
#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "dht/holepunch_message.h"
#include "testkit/sim_vaeldht_network.h"

namespace corvane::testkit {
namespace {

using Placement = SimVaelNode::Placement;

// Runs whole DHT networks in simulated time and checks put and get, handshakes, hole-punch
// relaying and topic lookups from end to end. The tests share one pattern: build a SimVaelNetwork,
// call an operation on a node's dht(), call rearm() on that node, then let run_until advance the
// network until the result appears in the node's own lists, such as puts, gets, found or finished.
// Handshake results are copied out by callbacks that the tests install, either through
// record_completions or through HolepunchStub, which also sends and opens sealed messages. Several
// operations can run on one node, so results are matched by query id.
std::vector<uint8_t> text(const std::string& s) { return {s.begin(), s.end()}; }

// A node that does not hold what `holds` looks for, so its get has to ask the network.
SimVaelNode* node_without(SimVaelNetwork& sim, const std::function<bool(SimVaelNode*)>& holds) {
  // Counts down from the last node and stops before node 0, so node 0 is not returned even when it
  // lacks the value. Null means that all the others hold it, which the callers assert against.
  for (size_t i = sim.size() - 1; i > 0; --i) {
    if (!holds(sim.node(i))) return sim.node(i);
  }
  return nullptr;
}

TEST(VaelDhtSim, ImmutablePutOnOneNodeIsFoundFromAnother) {
  SimVaelNetwork sim(21, SimLink{.delay_ms = 20});
  sim.build(60, 0, 0);
  SimVaelNode* a = sim.node(10);
  const std::vector<uint8_t> value = text("a value stored in the DHT");
  // An immutable value is stored under the hash of its bytes, so the test can work out the key
  // itself and ask each store for it.
  const Key32 key = blake2b256(value.data(), value.size());
  ASSERT_NE(a->dht().put(value), 0u);
  a->rearm();
  ASSERT_TRUE(sim.run_until([&] { return !a->puts.empty(); }, 60000));
  EXPECT_TRUE(a->puts[0].second);
  int holders = 0;
  for (size_t i = 0; i < sim.size(); ++i)
    holders += sim.node(i) != a && sim.node(i)->dht().load_immutable(key, nullptr);
  // The loop above leaves out the node that did the put, so a copy kept only at home does not
  // count towards the ten.
  EXPECT_GE(holders, 10);
  SimVaelNode* b = node_without(sim, [&](SimVaelNode* n) { return n->dht().load_immutable(key, nullptr); });
  ASSERT_NE(b, nullptr);
  ASSERT_NE(b->dht().get(key), 0u);
  b->rearm();
  ASSERT_TRUE(sim.run_until([&] { return !b->gets.empty(); }, 60000));
  EXPECT_EQ(b->gets[0].first, key);
  EXPECT_EQ(b->gets[0].second, value);
}

TEST(VaelDhtSim, MutableGetFindsTheLatestSeq) {
  SimVaelNetwork sim(22, SimLink{.delay_ms = 20, .jitter_ms = 5});
  sim.build(60, 10, 0);
  SimVaelNode* a = sim.node(20);
  for (uint64_t seq : {1, 2}) {
    ASSERT_NE(a->dht().mutable_put(text("version " + std::to_string(seq)), seq), 0u);
    a->rearm();
    // Sequence numbers start at 1 and rise by one, so the number of finished puts equals seq when
    // this one is done: two results after version 2. The wait also keeps the second put from
    // starting before the first has ended.
    ASSERT_TRUE(sim.run_until([&] { return a->mutable_puts.size() == seq; }, 60000));
    EXPECT_TRUE(a->mutable_puts.back()) << seq;  // some node stored it
  }
  // Stores file mutable records under the hash of the public key, while mutable_get takes the key
  // itself. The target is the same for both versions, so the node chosen below holds neither.
  const Key32 target = blake2b256(a->public_key());
  SimVaelNode* b = node_without(sim, [&](SimVaelNode* n) { return n->dht().load_mutable(target) != nullptr; });
  ASSERT_NE(b, nullptr);
  ASSERT_NE(b->dht().mutable_get(a->public_key(), 0), 0u);
  b->rearm();
  ASSERT_TRUE(sim.run_until([&] { return !b->mutable_gets.empty(); }, 60000));
  EXPECT_EQ(b->mutable_gets[0].seq, 2u);
  EXPECT_EQ(b->mutable_gets[0].value, text("version 2"));
}

// Copies of what a completed handshake slot reports.
struct Completed {
  // The has_ flags tell an address the handshake reported from one that was left at its default.
  Key32 secret{};
  IPv4Address server;
  bool has_server = false;
  IPv4Address client;
  bool has_client = false;
  IPv4Address remote;
};

// Replaces the node's completion callback with one that appends to out. The vector is held by
// pointer, so it must outlive every run of the network in which this node can still complete a
// handshake.
void record_completions(SimVaelNode* n, std::vector<Completed>* out) {
  n->dht().on_handshake_complete = [out](uint32_t, const DhtHandshake& s) {
    out->push_back({key_from(s.holepunch_secret), s.server_address, s.has_server_address, s.client_address,
                    s.has_client_address, s.remote_address});
  };
}

TEST(VaelDhtSim, TwoListeningNodesCompleteAHandshakeThroughTheDht) {
  SimVaelNetwork sim(23, SimLink{.delay_ms = 20});
  sim.build(50, 0, 0);
  SimVaelNode* a = sim.node(10);
  SimVaelNode* b = sim.node(30);
  for (SimVaelNode* n : {a, b}) {
    n->dht().listen();
    n->rearm();
  }
  // Gives both nodes time to make themselves known before the search; a search sent at once could
  // run ahead of the announcements.
  sim.net().run_for(5000);
  std::vector<Completed> ca, cb;
  record_completions(a, &ca);
  record_completions(b, &cb);
  const uint32_t qid = a->dht().find_peer(b->public_key());
  a->rearm();
  ASSERT_TRUE(sim.run_until([&] { return !a->found.empty(); }, 30000));
  EXPECT_EQ(a->found[0].qid, qid);
  EXPECT_EQ(a->found[0].peer.public_key, b->public_key());
  // Straight to the peer, and through whichever node answered first.
  const IPv4Address relays[] = {b->address(), a->found[0].peer.from};
  for (const IPv4Address& relay : relays) {
    // Completions pile up over both relays, so each pass waits for growth instead of a non-empty
    // list. After one completion through the first relay, before is 1 and the second pass waits
    // for a second entry on both sides. The one count serves for both lists, which relies on them
    // growing in step.
    const size_t before = ca.size();
    ASSERT_NE(a->dht().send_handshake(b->public_key(), relay), 0u);
    a->rearm();
    ASSERT_TRUE(sim.run_until([&] { return ca.size() > before && cb.size() > before; }, 30000)) << relay.to_string();
    EXPECT_EQ(ca.back().secret, cb.back().secret);
    // The addresses must come out the same on both routes: going through a relay must not put the
    // relay's address in place of an end's.
    EXPECT_EQ(ca.back().server, b->address());
    EXPECT_EQ(cb.back().client, a->address());
  }
}

// Stands in for the connector: sends PEER_HOLEPUNCH requests to the relay the way the connector
// does (tag 0x10000 | connection id, the payload sealed under the hole-punch secret) and opens
// the ones that arrive.
class HolepunchStub {
 public:
  // Takes over three callbacks of the node, each capturing this. The stub must therefore stay
  // where it is and live as long as the network can still run them.
  HolepunchStub(SimVaelNode* node, uint32_t conn_id, uint64_t mode) : node_(node), conn_id_(conn_id), mode_(mode) {
    node->dht().on_handshake_complete = [this](uint32_t id, const DhtHandshake& s) {
      completed = true;
      handshake_id = id;
      std::memcpy(secret, s.holepunch_secret, 32);
      relay = s.remote_address;
      server = s.server_address;
      has_server = s.has_server_address;
      client = s.client_address;
      has_client = s.has_client_address;
    };
    node->dht().on_holepunch_request = [this](const DhtRequest& r) { open(r); };
    node->dht().on_connector_response = [this](uint32_t tag, const uint8_t*, size_t, const IPv4Address& from) {
      // Counts only answers to this stub's own requests: connection id 1 gives tag 0x10001, and
      // the sender must be the relay the handshake went through.
      if (tag == (0x10000u | conn_id_) && from == relay) ++answers;
    };
  }

  // Call this only once completed is true, as both the secret and the relay come from the
  // handshake.
  void send(const std::string& round) {
    HolepunchMessage m;
    m.mode = mode_;
    m.id = conn_id_;
    // The payload is the nonce, then the authentication tag, then the encrypted text. For "client
    // round 0" that is 24 + 16 + 14 = 54 bytes.
    m.payload.resize(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + round.size());
    randombytes_buf(m.payload.data(), crypto_secretbox_NONCEBYTES);
    crypto_secretbox_easy(m.payload.data() + crypto_secretbox_NONCEBYTES,
                          reinterpret_cast<const uint8_t*>(round.data()), round.size(), m.payload.data(), secret);
    const auto v = encode_holepunch_message(m);
    node_->rpc().send_request(dht_cmd::kPeerHolepunch, nullptr, v.data(), v.size(), relay, nullptr, false,
                              static_cast<int32_t>(0x10000u | conn_id_));
    node_->rearm();
  }

  bool completed = false;
  uint32_t handshake_id = 0;
  uint8_t secret[32] = {};
  IPv4Address relay, server, client;
  bool has_server = false, has_client = false;
  std::vector<std::string> opened;  // rounds of the far end that decrypted
  std::vector<IPv4Address> came_from;
  int answers = 0;

 private:
  void open(const DhtRequest& r) {
    HolepunchMessage m;
    // 40 is the 24-byte nonce plus the 16-byte tag. Anything shorter is dropped here, before the
    // subtractions below could wrap around.
    if (!decode_holepunch_message(r.value, r.value_len, &m) || m.payload.size() < 40) return;
    std::string plain(m.payload.size() - 40, '\0');
    if (crypto_secretbox_open_easy(reinterpret_cast<uint8_t*>(plain.data()), m.payload.data() + 24,
                                   m.payload.size() - 24, m.payload.data(), secret) != 0) {
      return;
    }
    opened.push_back(plain);
    // An entry is added even when the message carries no peer address, so came_from[i] belongs to
    // opened[i].
    came_from.push_back(m.has_peer_address() ? m.peer_address : IPv4Address{});
  }

  SimVaelNode* node_;
  uint32_t conn_id_;
  uint64_t mode_;
};

TEST(VaelDhtSim, PeerBehindANatIsFoundAndReachedThroughItsHolder) {
  NatConfig nat;
  // With this filtering a NAT lets a packet in only from an address and port its host has already
  // sent to. A stranger cannot reach the server directly, so the handshake has to go through a
  // node the server keeps in touch with.
  nat.filtering = NatFiltering::kAddressAndPortDependent;
  nat.mapping_timeout_ms = 30000;  // only the holder pings keep the server's mappings open
  SimVaelNetwork sim(24, SimLink{.delay_ms = 20}, nat);
  sim.build(60, 0, 0);
  SimVaelNode* server = sim.add_node(Placement::kConsistentNat);
  SimVaelNode* client = sim.add_node(Placement::kConsistentNat);
  sim.start(server);
  sim.start(client);
  sim.net().run_for(10000);
  EXPECT_FALSE(server->rpc().has_id());  // behind its NAT it never claims an id
  server->dht().listen();
  server->rearm();
  sim.net().run_for(90000);  // three mapping timeouts

  // Both stubs must be in place before the handshake starts, because only their completion
  // callbacks fill in the secret and the relay that send() uses.
  HolepunchStub srv(server, 2, 2), cli(client, 1, 1);
  client->dht().find_peer(server->public_key());
  client->rearm();
  ASSERT_TRUE(sim.run_until([&] { return !client->found.empty(); }, 30000));
  const FoundPeer found = client->found[0].peer;
  EXPECT_EQ(found.public_key, server->public_key());
  // The answer came from a node that holds the announcement, and that node serves as the relay
  // from here on.
  EXPECT_NE(found.from, server->address());
  ASSERT_NE(client->dht().send_handshake(server->public_key(), found.from), 0u);
  client->rearm();
  ASSERT_TRUE(sim.run_until([&] { return cli.completed && srv.completed; }, 30000));
  EXPECT_EQ(0, std::memcmp(cli.secret, srv.secret, 32));
  EXPECT_EQ(cli.relay, found.from);
  ASSERT_TRUE(cli.has_server);
  // Only the host part is compared, since the port is the one the NAT picked for the mapping.
  EXPECT_EQ(cli.server.host_string(), server->host()->nat()->public_address().host_string());
  EXPECT_EQ(srv.relay, found.from);  // the server hole-punches through the same holder
  ASSERT_TRUE(srv.has_client);
  EXPECT_EQ(srv.client.host_string(), client->host()->nat()->public_address().host_string());

  // Both sides' hole-punch rounds pass the relay and their answers come back.
  cli.send("client round 0");
  srv.send("server round 0");
  ASSERT_TRUE(sim.run_until([&] { return !cli.opened.empty() && !srv.opened.empty(); }, 10000));
  EXPECT_EQ(srv.opened[0], "client round 0");
  // send() sets no peer address in the message, so the one that arrives was filled in on the way.
  // It must match what the handshake reported for the far end.
  EXPECT_EQ(srv.came_from[0], srv.client);
  EXPECT_EQ(cli.opened[0], "server round 0");
  EXPECT_EQ(cli.came_from[0], cli.server);
  ASSERT_TRUE(sim.run_until([&] { return cli.answers == 1 && srv.answers == 1; }, 10000));
  SimVaelNode* holder = nullptr;
  for (size_t i = 0; i < sim.size(); ++i) {
    if (sim.node(i)->address() == found.from) holder = sim.node(i);
  }
  ASSERT_NE(holder, nullptr);
  EXPECT_EQ(holder->dht().stats().handshakes_relayed, 1u);
  // One round from each side makes two, both carried by the node that also passed on the
  // handshake.
  EXPECT_EQ(holder->dht().stats().holepunches_relayed, 2u);
}

TEST(VaelDhtSim, TopicAnnouncedFromBehindNatsIsFoundFromAnyNode) {
  SimVaelNetwork sim(25, SimLink{.delay_ms = 20, .jitter_ms = 10});
  sim.build(467, 15, 15);
  // The three counts given to build come to 497, so the network has three further nodes. They are
  // open ones, as the count of 30 announcers below shows.
  ASSERT_EQ(sim.size(), 500u);
  // The 12 is the length of the text and must change with it. The temporary vector lives until the
  // hash has been computed.
  const Key32 topic = blake2b256(text("a game lobby").data(), 12);
  std::vector<SimVaelNode*> announcers;
  std::vector<Key32> announcer_keys;
  for (size_t i = 0; i < sim.size(); ++i) {
    SimVaelNode* n = sim.node(i);
    if (n->placement() == Placement::kOpen) continue;
    ASSERT_TRUE(n->dht().join_topic(topic, true, false));
    n->rearm();
    announcers.push_back(n);
    announcer_keys.push_back(n->public_key());
  }
  ASSERT_EQ(announcers.size(), 30u);
  sim.net().run_for(20000);

  constexpr int kTrials = 100;
  int found_any = 0;
  double found_total = 0;
  for (int batch = 0; batch < kTrials / 20; ++batch) {
    std::vector<std::pair<SimVaelNode*, uint32_t>> trials;
    for (int t = 0; t < 20; ++t) {
      // The same node can be drawn twice in a batch, and it can be an announcer itself. This is
      // why each trial keeps the query id next to the node.
      SimVaelNode* n = sim.node(sim.net().random_below(sim.size()));
      trials.push_back({n, n->dht().lookup(topic)});
      n->rearm();
    }
    auto all_done = [&] {
      return std::all_of(trials.begin(), trials.end(), [](const auto& t) {
        return std::find(t.first->finished.begin(), t.first->finished.end(), t.second) != t.first->finished.end();
      });
    };
    ASSERT_TRUE(sim.run_until(all_done, 60000));
    for (const auto& [n, qid] : trials) {
      std::vector<Key32> keys;
      for (const auto& f : n->found) {
        const bool is_announcer =
            std::find(announcer_keys.begin(), announcer_keys.end(), f.peer.public_key) != announcer_keys.end();
        // Several holders can return the same announcer, so each key counts once per lookup.
        // Results of the node's other queries and keys that did not announce are left out.
        if (f.qid == qid && is_announcer && std::find(keys.begin(), keys.end(), f.peer.public_key) == keys.end()) {
          keys.push_back(f.peer.public_key);
        }
      }
      found_any += !keys.empty();
      found_total += static_cast<double>(keys.size());
    }
  }
  std::fprintf(stderr, "[sim] topic of 30 NATed announcers in 500 nodes: %d/%d lookups found it, %.1f peers each\n",
               found_any, kTrials, found_total / kTrials);
  // Multiplying first matters in integer arithmetic: 100 * 99 / 100 is 99, so one lookup in a
  // hundred may come back empty.
  EXPECT_GE(found_any, kTrials * 99 / 100);
}

}  // namespace
}  // namespace corvane::testkit
