// The handshake pool: the client's opening and answer, the server's direct and relay modes, the
// modes it refuses, the node's own payload, the hole-punch secret and reclaiming.
#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>

#include "dht/handshake_message.h"
#include "vael_fixture.h"

namespace corvane::test {
namespace {

const IPv4Address kRelay = IPv4Address::from(10, 7, 7, 7, 7000);
const IPv4Address kClient = IPv4Address::from(60, 1, 1, 1, 6000);

// The secret both ends must arrive at: BLAKE2b over the hole-punch namespace, keyed with the
// 64-byte Noise handshake hash. That hash depends on the whole exchange, so equal secrets show
// that both sides saw the same messages.
Key32 holepunch_secret(const NoiseIK& n) {
  Key32 out;
  const Key32 ns = DhtNamespaces::derive().peer_holepunch;
  crypto_generichash(out.data(), 32, ns.data(), 32, n.handshake_hash(), 64);
  return out;
}

// A null peer leaves the address out of the message altogether.
std::vector<uint8_t> handshake_value(HandshakeMode mode, const std::vector<uint8_t>& noise,
                                     const IPv4Address* peer = nullptr) {
  HandshakeMessage m;
  m.mode = static_cast<uint64_t>(mode);
  m.noise = noise;
  m.has_peer_address = peer != nullptr;
  if (peer) m.peer_address = *peer;
  return encode_handshake_message(m);
}

// Plays the far side of the node's handshakes with a Noise state of its own. The two handlers
// record when an opening has been read and when a handshake is complete, so a test can tell a
// refused opening from one that was read but went no further.
class HandshakeTest : public VaelFixture {
 protected:
  void SetUp() override {
    VaelFixture::SetUp();
    dht_->on_handshake = [this](uint32_t id, const Key32& key, const dht_msg::NoisePayload& p) {
      opened_.push_back({id, key, p.firewall});
    };
    dht_->on_handshake_complete = [this](uint32_t id, const DhtHandshake& s) {
      completed_.push_back({id, key_from(s.holepunch_secret), s.has_server_address ? s.server_address : IPv4Address{},
                            s.has_client_address ? s.client_address : IPv4Address{}});
    };
  }
  // A remote client's opening to this node.
  std::vector<uint8_t> opening() {
    // The client has to know the server's public key before it starts. Each call begins a new
    // handshake and discards the previous state, so client_noise_ can read the reply to the latest
    // opening only.
    client_noise_.init(true, client_keys_, dht_->namespaces().peer_handshake.data(), dht_->public_key().data());
    dht_msg::NoisePayload p;
    p.firewall = 2;
    return client_noise_.write_message(dht_msg::encode_noise_payload(p));
  }
  void deliver_handshake(const IPv4Address& from, const std::vector<uint8_t>& value, uint16_t tid = 555) {
    // Requests are addressed to the hash of the node's public key, which is how it knows that a
    // handshake is meant for itself.
    const Key32 target = dht_->self_target();
    request(from, dht_cmd::kPeerHandshake, &target, value, nullptr, tid);
  }

  struct Opened {
    uint32_t id;
    Key32 key;
    uint32_t firewall;
  };
  // An address the handshake did not have is recorded as a default IPv4Address.
  struct Completed {
    uint32_t id;
    Key32 secret;
    IPv4Address server;
    IPv4Address client;
  };
  Ed25519KeyPair client_keys_ = test_keys(50);
  Key32 some_server_ = key_from(test_keys(9).public_key);
  NoiseIK client_noise_;
  std::vector<Opened> opened_;
  std::vector<Completed> completed_;
};

// The handshake id is also the tag of its rpc request. The ranges must not overlap, or an answer
// meant for a query, a connector or a holder check would be taken for a handshake's.
TEST_F(HandshakeTest, HandshakeIdsHaveATagRangeOfTheirOwn) {
  const uint32_t id = dht_->send_handshake(some_server_, kRelay);
  EXPECT_TRUE(HandshakePool::is_handshake_tag(id));
  EXPECT_FALSE(HandshakePool::is_handshake_tag(1));
  EXPECT_FALSE(HandshakePool::is_handshake_tag(VaelDht::kConnectorTagFirst | 5));
  EXPECT_FALSE(HandshakePool::is_handshake_tag(VaelDht::kHolderCheckTag));
  EXPECT_EQ(dht_->handshake(id)->created_at, now_);
}

// Incoming and outgoing handshakes share the 16 slots. The caller learns of a refusal from the id
// 0, while a remote client gets no datagram at all and the log line is the one trace left.
TEST_F(HandshakeTest, SeventeenthHandshakeIsRefusedSilently) {
  capture_logs();
  for (int i = 0; i < HandshakePool::kSlots; ++i) ASSERT_NE(dht_->send_handshake(some_server_, kRelay), 0u);
  const size_t sent = sent_.size();
  EXPECT_EQ(dht_->send_handshake(some_server_, kRelay), 0u);
  EXPECT_EQ(sent_.size(), sent);
  EXPECT_EQ(logged("[VaelDht] handshake pool FULL (16/16) — refusing a outgoing handshake. Peers will see silence."),
            1);
  dht_->listen();
  // Counted after listen(), which may send datagrams of its own.
  const size_t before = sent_.size();
  deliver_handshake(kClient, handshake_value(HandshakeMode::kFromClient, opening()));
  EXPECT_EQ(sent_.size(), before);
  EXPECT_EQ(logged("refusing a incoming handshake"), 1);
}

// The sink is set directly, without the fixture's capture_logs(), so the line has to appear with
// the log switches as they are.
TEST_F(HandshakeTest, PoolFullLineIsWrittenWhateverTheSwitches) {
  std::vector<std::string> lines;
  log::set_sink([&](const std::string& l) { lines.push_back(l); });
  // The bound is inclusive, so one handshake more than there are slots is tried and exactly one
  // line is expected.
  for (int i = 0; i <= HandshakePool::kSlots; ++i) dht_->send_handshake(some_server_, kRelay);
  // The sink refers to the local vector and must be gone before the test returns.
  log::set_sink(nullptr);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("[VaelDht] handshake pool FULL", 0), 0u);
}

// Without a peer address there is nobody else to pass the answer on to, so even a message in relay
// mode is answered as a response to its sender.
TEST_F(HandshakeTest, DirectModeAnswersWithAReply) {
  dht_->listen();
  struct Case {
    const char* name;
    HandshakeMode mode;
    bool peer_address;
  } cases[] = {{"from client", HandshakeMode::kFromClient, false},
               {"from relay without peer address", HandshakeMode::kFromRelay, false}};
  for (const Case& c : cases) {
    const IPv4Address somewhere = peer_addr(3);
    deliver_handshake(kClient, handshake_value(c.mode, opening(), c.peer_address ? &somewhere : nullptr));
    // Both cases use the same client address, so the responses add up and the latest one is at the
    // back.
    const auto answers = responses_to(kClient);
    ASSERT_FALSE(answers.empty()) << c.name;
    HandshakeMessage m;
    ASSERT_TRUE(decode_handshake_message(answers.back().value.data(), answers.back().value.size(), &m));
    EXPECT_TRUE(m.is(HandshakeMode::kReply)) << c.name;
    EXPECT_FALSE(m.has_peer_address);
    // The response repeats the transaction id of the request, which the client needs to match the
    // two.
    EXPECT_EQ(answers.back().res.tid, 555);
    // Reading the reply completes the client's side; only then can its hash be compared with the
    // secret the node reported.
    const auto payload = client_noise_.read_message(m.noise);
    ASSERT_TRUE(client_noise_.complete()) << c.name;
    ASSERT_FALSE(completed_.empty());
    EXPECT_EQ(completed_.back().secret, holepunch_secret(client_noise_));
    // A node with no NAT samples and no interface addresses offers its own address alone.
    const auto p = dht_msg::decode_noise_payload(payload);
    ASSERT_EQ(p.address_count, 1u) << c.name;
    EXPECT_EQ(p.addresses[0], kSelf);
    EXPECT_TRUE(p.has_udx);
    // The udx stream id offered to the client is the handshake id itself.
    EXPECT_EQ(p.udx_id, completed_.back().id);
    EXPECT_TRUE(p.has_secret_stream);
  }
  ASSERT_EQ(opened_.size(), 2u);
  EXPECT_EQ(opened_[0].key, key_from(client_keys_.public_key));
  EXPECT_EQ(opened_[0].firewall, 2u);
  EXPECT_EQ(completed_[0].client, kClient);  // straight from the client
}

// With a peer address the relay has to forward the answer, so it travels as a new request to the
// relay and not as a response. The transaction id 4242 is kept, so the relay can match it to what
// it forwarded.
TEST_F(HandshakeTest, RelayModeSendsFromServerBackWithTheSameTransactionId) {
  dht_->listen();
  deliver_handshake(kRelay, handshake_value(HandshakeMode::kFromRelay, opening(), &kClient), 4242);
  EXPECT_TRUE(responses_to(kRelay).empty());
  const auto reqs = requests_to(kRelay);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].req.tid, 4242);
  EXPECT_EQ(reqs[0].req.command, dht_cmd::kPeerHandshake);
  EXPECT_EQ(reqs[0].req.target, dht_->self_target());
  HandshakeMessage m;
  ASSERT_TRUE(decode_handshake_message(reqs[0].value.data(), reqs[0].value.size(), &m));
  EXPECT_TRUE(m.is(HandshakeMode::kFromServer));
  ASSERT_TRUE(m.has_peer_address);
  EXPECT_EQ(m.peer_address, kClient);
  client_noise_.read_message(m.noise);
  EXPECT_TRUE(client_noise_.complete());
  ASSERT_EQ(completed_.size(), 1u);
  EXPECT_EQ(completed_[0].client, kClient);
  // The slot keeps the relay as the address it talks to, while the client's real address comes
  // from the message.
  EXPECT_EQ(dht_->handshake(completed_[0].id)->remote_address, kRelay);
  advance(DhtRpc::kRetransmitMs * 3);
  EXPECT_EQ(requests_to(kRelay).size(), 1u);  // not tracked: never sent again
}

// Each refusal is silent, calls no handler and gives its slot back; otherwise bad openings alone
// could fill the pool.
TEST_F(HandshakeTest, RefusedOpenings) {
  const auto good = opening();
  struct Case {
    const char* name;
    bool listening;
    std::vector<uint8_t> value;
  } cases[] = {
      {"not listening", false, handshake_value(HandshakeMode::kFromClient, good)},
      {"from server", true, handshake_value(HandshakeMode::kFromServer, good, &kClient)},
      {"reply", true, handshake_value(HandshakeMode::kReply, good)},
      {"empty noise", true, handshake_value(HandshakeMode::kFromClient, {})},
      {"damaged noise", true, handshake_value(HandshakeMode::kFromClient, std::vector<uint8_t>(good.size(), 1))},
      {"not a handshake", true, {0xFF}},
  };
  for (const Case& c : cases) {
    if (c.listening) dht_->listen();
    const size_t before = sent_.size();
    deliver_handshake(kClient, c.value);
    EXPECT_TRUE(responses_to(kClient).empty()) << c.name;
    EXPECT_EQ(requests_to(kClient).size(), 0u) << c.name;
    EXPECT_EQ(dht_->handshake_count(), 0) << c.name;
    (void)before;
  }
  EXPECT_TRUE(opened_.empty());
}

// Follows an outgoing handshake with a server played by hand: the request goes to the relay,
// useless answers leave the handshake open, and the good reply completes it with the address it
// carries.
TEST_F(HandshakeTest, ClientReadsTheReplyAndTakesItsPeerAddressAsServer) {
  const Ed25519KeyPair server_keys = test_keys(60);
  const Key32 server_pk = key_from(server_keys.public_key);
  const uint32_t id = dht_->send_handshake(server_pk, kRelay);
  const auto reqs = requests_to(kRelay);
  ASSERT_EQ(reqs.size(), 1u);
  // The relay finds the server by the hash of its key.
  EXPECT_EQ(reqs[0].req.target, blake2b256(server_pk));
  HandshakeMessage open;
  ASSERT_TRUE(decode_handshake_message(reqs[0].value.data(), reqs[0].value.size(), &open));
  EXPECT_TRUE(open.is(HandshakeMode::kFromClient));

  NoiseIK server;
  server.init(false, server_keys, dht_->namespaces().peer_handshake.data());
  // The server must read the opening before it can write a reply, since the reply builds on that
  // state.
  ASSERT_FALSE(server.read_message(open.noise).empty());
  dht_msg::NoisePayload sp;
  sp.firewall = 1;
  const auto reply = server.write_message(dht_msg::encode_noise_payload(sp));
  const IPv4Address server_at = IPv4Address::from(70, 0, 0, 9, 9000);

  // Undecodable and non-REPLY answers and an empty noise field are ignored.
  for (const auto& bad : {std::vector<uint8_t>{0xFF}, handshake_value(HandshakeMode::kFromServer, reply),
                          handshake_value(HandshakeMode::kReply, {})}) {
    const auto before = requests_to(kRelay).size();
    // An answer uses up the request it belongs to, so each bad answer gets its own handshake and
    // the first one stays open for the good reply.
    dht_->send_handshake(server_pk, kRelay);  // a fresh request to answer
    const auto now_reqs = requests_to(kRelay);
    ASSERT_EQ(now_reqs.size(), before + 1);
    ResponseFields f;
    f.value = bad.data();
    f.value_len = bad.size();
    answer(sent_.back(), f);
  }
  EXPECT_TRUE(completed_.empty());

  const auto good = handshake_value(HandshakeMode::kReply, reply, &server_at);
  ResponseFields f;
  f.value = good.data();
  f.value_len = good.size();
  // Other requests have been sent since, so the first one is found again by its transaction id.
  // The loop ends right after the answer because sent_ may grow while the answer is handled.
  for (const auto& s : sent_) {
    DhtRequest r;
    if (decode_request(s.bytes.data(), s.bytes.size(), kSelf, &r) == DecodeResult::kOk && r.tid == reqs[0].req.tid) {
      answer(s, f);
      break;
    }
  }
  ASSERT_EQ(completed_.size(), 1u);
  EXPECT_EQ(completed_[0].id, id);
  EXPECT_EQ(completed_[0].server, server_at);
  EXPECT_EQ(completed_[0].secret, holepunch_secret(server));
  const DhtHandshake* slot = dht_->handshake(id);
  ASSERT_NE(slot, nullptr);
  EXPECT_TRUE(slot->complete);
  EXPECT_TRUE(slot->has_remote_payload);
  EXPECT_EQ(slot->remote_payload.firewall, 1u);
  EXPECT_EQ(slot->remote_public_key, server_pk);
  // The server's address does not replace the relay's: the slot still names the peer that the
  // request went to.
  EXPECT_EQ(slot->remote_address, kRelay);
  // The handshake hash is stored in noise_keys at bytes 64 to 127.
  EXPECT_EQ(0, std::memcmp(slot->noise_keys + 64, server.handshake_hash(), 64));
}

// A listener with no room for one more connection declines the handshake from on_handshake: the
// opening gets silence and leaves nothing behind, so the client's retransmission, once there is
// room, is served as a new opening and completes.
TEST_F(HandshakeTest, DeclinedOpeningGetsSilenceAndItsRetransmissionIsServed) {
  bool room = false;
  // Replaces the fixture's handler and declines from inside the callback, while the node is still
  // working on that slot.
  dht_->on_handshake = [&](uint32_t id, const Key32&, const dht_msg::NoisePayload&) {
    if (!room) dht_->decline_handshake(id);
  };
  dht_->listen();
  struct Case {
    const char* name;
    IPv4Address from;
    HandshakeMode mode;
  } cases[] = {{"direct", kClient, HandshakeMode::kFromClient},
               {"through a holder", kRelay, HandshakeMode::kFromRelay}};
  for (const Case& c : cases) {
    room = false;
    completed_.clear();
    const size_t before = sent_.size();
    const auto value = handshake_value(c.mode, opening(), c.mode == HandshakeMode::kFromRelay ? &kClient : nullptr);
    deliver_handshake(c.from, value, 777);
    EXPECT_EQ(sent_.size(), before) << c.name;
    EXPECT_EQ(dht_->handshake_count(), 0) << c.name;
    // The declined opening must not be remembered either, because its second copy has to pass as a
    // new one.
    EXPECT_EQ(dht_->opening_memory().count(now_), 0) << c.name;
    EXPECT_TRUE(completed_.empty()) << c.name;

    room = true;
    advance(DhtRpc::kRetransmitMs);
    // The same bytes and transaction id as before, just as a client's retransmission would arrive.
    deliver_handshake(c.from, value, 777);
    ASSERT_EQ(completed_.size(), 1u) << c.name;
    EXPECT_EQ(dht_->handshake_count(), 1) << c.name;
    // A direct opening is answered with a response, one through a holder with a request, so each
    // is counted where it should appear.
    const auto answers =
        c.mode == HandshakeMode::kFromClient ? responses_to(c.from).size() : requests_to(c.from).size();
    EXPECT_EQ(answers, 1u) << c.name;
    // Only an incoming slot still being read can be declined.
    dht_->decline_handshake(completed_[0].id);
    EXPECT_NE(dht_->handshake(completed_[0].id), nullptr) << c.name;
    // Lets the completed slot expire, so the second case starts with an empty pool again.
    advance(VaelDht::kHandshakeReclaimMs + 1);
  }
  // An outgoing handshake belongs to this node's own caller, and declining it has no effect.
  const uint32_t outgoing = dht_->send_handshake(some_server_, kRelay);
  dht_->decline_handshake(outgoing);
  EXPECT_NE(dht_->handshake(outgoing), nullptr);
}

// The limit itself still counts as alive: at exactly 30000 ms the slot is there, and one
// millisecond later it is gone. Time runs from when the slot was taken, and completing the
// handshake does not restart it.
TEST_F(HandshakeTest, CompletedSlotIsReclaimedThirtySecondsAfterItWasTaken) {
  capture_logs();
  dht_->listen();
  deliver_handshake(kClient, handshake_value(HandshakeMode::kFromClient, opening()));
  ASSERT_EQ(completed_.size(), 1u);
  const uint32_t id = completed_[0].id;
  advance(VaelDht::kHandshakeReclaimMs);
  EXPECT_NE(dht_->handshake(id), nullptr);
  advance(1);
  EXPECT_EQ(dht_->handshake(id), nullptr);
  EXPECT_EQ(logged("[VaelDht] reclaiming handshake id=" + std::to_string(id) + " after 30001ms"), 1);
}

// An opening nobody answers is reported when the rpc gives its request up (after the last
// retransmission, or at once when it cannot be sent), with its slot already free, so the report
// may start another handshake even in a full pool. An answered one, however useless the answer,
// waits for its reclaim as before.
TEST_F(HandshakeTest, UnansweredHandshakeIsReportedWhenItsRequestFails) {
  std::vector<uint32_t> failed;
  std::vector<uint32_t> retried;
  dht_->on_handshake_failed = [&](uint32_t id) {
    failed.push_back(id);
    // Starts two retries at most, from inside the report. Without that bound, each failed retry
    // would start another.
    if (retried.size() < 2) retried.push_back(dht_->send_handshake(some_server_, kRelay));
  };
  const uint32_t junk = dht_->send_handshake(some_server_, kRelay);
  // One handshake gets an answer that cannot be decoded. Its request is finished all the same, so
  // it can no longer fail and is not reported.
  const std::vector<uint8_t> bad = {0xFF};
  ResponseFields f;
  f.value = bad.data();
  f.value_len = bad.size();
  answer(sent_.back(), f);
  std::vector<uint32_t> silent;
  while (dht_->handshake_count() < HandshakePool::kSlots) silent.push_back(dht_->send_handshake(some_server_, kRelay));
  // Each step sends one more copy of every silent request. After the last copy there is still a
  // full interval to wait before the request is given up.
  for (int i = 0; i < DhtRpc::kRetries; ++i) advance(DhtRpc::kRetransmitMs);
  EXPECT_TRUE(failed.empty());
  // The answered request went out once, and each silent one kRetries + 1 times: the first send and
  // its retransmissions.
  EXPECT_EQ(sent_commands(dht_cmd::kPeerHandshake).size(), 1 + silent.size() * (DhtRpc::kRetries + 1));
  advance(DhtRpc::kRetransmitMs);
  EXPECT_EQ(failed, silent);
  for (uint32_t id : silent) EXPECT_EQ(dht_->handshake(id), nullptr);
  EXPECT_NE(dht_->handshake(junk), nullptr);
  ASSERT_EQ(retried.size(), 2u);
  // The pool was full when the first failure was reported, so an id other than 0 shows that the
  // slot had been freed by then.
  EXPECT_NE(retried[0], 0u);
  EXPECT_NE(retried[1], 0u);

  // No room in the rpc's table: the request fails as it is made, and the report follows at the
  // next tick, which is due at once.
  failed.clear();
  // Two entries make the handler's size check fail, so it only records from here on.
  retried.assign(2, 0);  // no more retries
  while (rpc_->pending_count() < PendingTable::kSlots) rpc_->ping(kClient, 1);
  // The caller still gets a valid id: the failure is not reported inside this call, where the
  // caller would not know the id yet.
  const uint32_t untracked = dht_->send_handshake(some_server_, kRelay);
  ASSERT_NE(untracked, 0u);
  EXPECT_TRUE(failed.empty());
  EXPECT_EQ(dht_->next_deadline(), now_);
  // Runs the tick without letting time pass, which is enough for a report that is already due.
  advance(0);
  EXPECT_EQ(failed, std::vector<uint32_t>{untracked});
}

}  // namespace
}  // namespace corvane::test
