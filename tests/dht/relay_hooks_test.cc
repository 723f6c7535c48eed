// The hooks the relay service hangs on: RELAY_CONNECT routing, answers tagged for a relay
// client, relay addresses in our own announced record, and the last word on the handshake payload.
#include <gtest/gtest.h>

#include <cstring>

#include "dht/announcement.h"
#include "dht/peer_record.h"
#include "vael_fixture.h"

namespace corvane::test {
namespace {

// Checks a DHT node's relay callbacks by feeding it requests and answers and decoding the
// datagrams it sends back. A test installs a callback, triggers the exchange, then compares both
// what the callback saw and what went out. In the handshake tests a local NoiseIK object plays the
// other end, and since it carries the handshake state, the same object must handle both messages,
// in order. HideTest builds on the same fixture and also records completed handshakes, to compare
// the node's own record with what was sent.
const IPv4Address kAsker = IPv4Address::from(10, 9, 9, 9, 4000);
const IPv4Address kRelayAt = IPv4Address::from(30, 0, 0, 1, 49737);

class RelayHookTest : public VaelFixture {
 protected:
  // Sends one RELAY_CONNECT from kAsker and returns the answers it got. The handler's return value
  // tells the node whether the request was dealt with: on false the node still has to answer by
  // itself. `handled` is captured by value because the callback outlives this call.
  std::vector<SentResponse> ask_relay(bool installed, bool handled) {
    if (installed) {
      dht_->on_relay_request = [this, handled](const DhtRequest& req) {
        ++relay_requests_;
        if (handled) rpc_->send_response(req.tid, req.from, true, nullptr, nullptr, 0, 0, kAnswer, sizeof kAnswer);
        return handled;
      };
    }
    const Key32 target = test_key(0x44);
    request(kAsker, dht_cmd::kRelayConnect, &target, {1, 0, 5});
    return responses_to(kAsker);
  }
  // Not empty, so an answer with a value can be told from the general one, which carries none.
  static constexpr uint8_t kAnswer[3] = {1, 0, 9};
  int relay_requests_ = 0;
};

TEST_F(RelayHookTest, RelayConnectGoesToTheHandlerOrGetsTheGeneralAnswer) {
  struct Case {
    bool installed;
    bool handled;
    int handler_calls;
    // True where the node's own answer is expected: with a token and closer nodes but no value. It
    // applies both without a handler and when the handler declines.
    bool general;
  } cases[] = {{false, false, 0, true}, {true, false, 1, true}, {true, true, 1, false}};
  for (const Case& c : cases) {
    // gtest has already called SetUp once; calling it again sets the fixture up anew for each
    // case. The counter needs its own reset, or the third case would read 2 calls instead of 1.
    SetUp();
    sent_.clear();
    relay_requests_ = 0;
    // Gives the general answer some nodes to list; the closer_count check depends on it.
    add_nodes(5);
    const auto got = ask_relay(c.installed, c.handled);
    ASSERT_EQ(got.size(), 1u) << c.installed << c.handled;  // never answered twice
    EXPECT_EQ(relay_requests_, c.handler_calls);
    EXPECT_EQ(got[0].res.has_token, c.general);
    EXPECT_EQ(got[0].res.closer_count > 0, c.general);
    EXPECT_EQ(got[0].value.empty(), c.general);
    EXPECT_STREQ(dht_command_name(dht_cmd::kRelayConnect), "RELAY_CONNECT");
  }
}

TEST_F(RelayHookTest, AnswersTaggedForARelayClientReachOnlyItsHandler) {
  std::vector<int32_t> tags;
  dht_->on_relay_response = [&](int32_t tag, const DhtResponse& res) {
    tags.push_back(tag);
    EXPECT_EQ(res.value_len, 2u);
  };
  const uint8_t value[2] = {7, 7};
  const Key32 target = test_key(0x45);
  // The tag lies 4 past the start of the range, so the check below shows that the handler receives
  // the exact tag and not just the first of the range.
  rpc_->send_request(dht_cmd::kRelayConnect, &target, value, 2, kAsker, nullptr, false, VaelDht::kRelayTagFirst + 4);
  ResponseFields f;
  f.value = value;
  f.value_len = 2;
  answer(sent_.back(), f);
  EXPECT_EQ(tags, std::vector<int32_t>{VaelDht::kRelayTagFirst + 4});
  // The response must not also be taken for a step of a connection or a peer search.
  EXPECT_TRUE(connector_.empty());
  EXPECT_TRUE(found_.empty());
  // Query ids never fall into the range.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(VaelDht::is_relay_client_tag(dht_->lookup(test_key(0x46))));
}

TEST_F(RelayHookTest, AnnouncedRecordCarriesTheRelayAddressesGivenForItsTopic) {
  const Key32 relay_topic = test_key(0x50);
  // The hook writes at most `max` addresses to `out` and returns how many it wrote. Returning 0
  // leaves the record without relays.
  dht_->announce_relays = [&](const Key32& topic, IPv4Address* out, int max) {
    if (topic != relay_topic || max < 1) return 0;
    out[0] = kRelayAt;
    return 1;
  };
  add_nodes(3);
  // The second topic is the counterpart: the hook is asked but gives nothing, so its records must
  // have a relay count of 0.
  for (const Key32& topic : {relay_topic, test_key(0x51)}) {
    // Marks where this round's datagrams begin, so the second round neither answers nor inspects
    // those of the first topic.
    const size_t from = sent_.size();
    ASSERT_NE(dht_->announce(topic), 0u);
    // An announce first looks the topic up. Only after these answers and the next tick are the
    // ANNOUNCE requests there to be examined.
    answer_all(dht_cmd::kLookup, false, from);
    advance(1);
    const auto commits = sent_commands(dht_cmd::kAnnounce, from);
    ASSERT_FALSE(commits.empty());
    for (const SentDatagram& s : commits) {
      DhtRequest r;
      ASSERT_EQ(decode_request(s.bytes.data(), s.bytes.size(), kSelf, &r), DecodeResult::kOk);
      Announcement a;
      ASSERT_TRUE(decode_announcement(r.value, r.value_len, &a));
      // Verification uses the id of the node the datagram went to, so each commit has to be made
      // for its own recipient; one record sent to all of them would not pass.
      EXPECT_TRUE(verify_announcement(dht_->namespaces().announce, topic, node_id_of(s.to), test_key(0x77), a, r.value,
                                      r.value_len));
      ASSERT_EQ(a.peer.relay_count, topic == relay_topic ? 1 : 0);
      if (a.peer.relay_count) {
        EXPECT_EQ(a.peer.relays[0], kRelayAt);
      }
    }
  }
  // Answering a lookup of the topic with our own record names the address too.
  dht_->listen();
  dht_->join_topic(relay_topic, true, false);
  request(kAsker, dht_cmd::kLookup, &relay_topic, {});
  const auto got = responses_to(kAsker);
  // got.back() below needs at least one answer, so an empty list has to end the test here.
  ASSERT_FALSE(got.empty());
  LookupAnswer la;
  ASSERT_TRUE(decode_lookup_answer(got.back().value.data(), got.back().value.size(), &la));
  ASSERT_EQ(la.peer_count, 1);
  ASSERT_EQ(la.peers[0].relay_count, 1);
  EXPECT_EQ(la.peers[0].relays[0], kRelayAt);
}

TEST_F(RelayHookTest, OwnPayloadHookSeesTheClientsPayloadOnTheServerSide) {
  const Ed25519KeyPair client_keys = test_keys(50);
  dht_->listen();
  std::vector<bool> saw_remote;
  // On the server side the client's opening has been read before the node composes its reply,
  // hence the non-null `remote`.
  dht_->on_own_payload = [&](const DhtHandshake& slot, const dht_msg::NoisePayload* remote,
                             dht_msg::NoisePayload* own) {
    EXPECT_FALSE(slot.outgoing);
    // Recorded ahead of the assertions because a failed ASSERT inside a lambda leaves only the
    // lambda. The check after the request then still shows whether the hook ran and what it was
    // given.
    saw_remote.push_back(remote != nullptr);
    ASSERT_NE(remote, nullptr);
    ASSERT_TRUE(remote->has_relay_through);
    own->has_relay_through = true;  // echo the client's choice
    std::memcpy(own->relay_public_key, remote->relay_public_key, 32);
    std::memcpy(own->relay_token, remote->relay_token, 32);
  };
  NoiseIK client;
  // In the IK pattern the initiator must know the responder's static key beforehand, so the node's
  // public key is passed in here.
  client.init(true, client_keys, dht_->namespaces().peer_handshake.data(), dht_->public_key().data());
  dht_msg::NoisePayload p;
  p.has_relay_through = true;
  std::memset(p.relay_public_key, 0xAB, 32);
  std::memset(p.relay_token, 0xCD, 32);
  HandshakeMessage m;
  m.mode = static_cast<uint64_t>(HandshakeMode::kFromClient);
  m.noise = client.write_message(dht_msg::encode_noise_payload(p));
  const Key32 target = dht_->self_target();
  request(kAsker, dht_cmd::kPeerHandshake, &target, encode_handshake_message(m));
  ASSERT_EQ(saw_remote, std::vector<bool>{true});
  const auto got = responses_to(kAsker);
  ASSERT_EQ(got.size(), 1u);
  HandshakeMessage reply;
  ASSERT_TRUE(decode_handshake_message(got[0].value.data(), got[0].value.size(), &reply));
  // Has to be the same object that wrote the opening: the reply can be decrypted only with the
  // state left by that first message.
  const dht_msg::NoisePayload server = dht_msg::decode_noise_payload(client.read_message(reply.noise));
  ASSERT_TRUE(server.has_relay_through);
  // One byte from the end of the token and one from the start of the key, with different fill
  // values, so swapped fields would show.
  EXPECT_EQ(server.relay_token[31], 0xCD);
  EXPECT_EQ(server.relay_public_key[0], 0xAB);
}

TEST_F(RelayHookTest, OwnPayloadHookShapesTheClientsOpening) {
  int calls = 0;
  dht_->on_own_payload = [&](const DhtHandshake& slot, const dht_msg::NoisePayload* remote,
                             dht_msg::NoisePayload* own) {
    // A client composes its opening before it has heard from the server, so there is no remote
    // payload to pass.
    ++calls;
    EXPECT_TRUE(slot.outgoing);
    EXPECT_EQ(remote, nullptr);
    own->address_count = 0;  // e.g. a peer that hides its addresses
  };
  const Ed25519KeyPair server_keys = test_keys(9);
  ASSERT_NE(dht_->send_handshake(key_from(server_keys.public_key), kAsker), 0u);
  EXPECT_EQ(calls, 1);
  const auto sent = requests_to(kAsker);
  ASSERT_EQ(sent.size(), 1u);
  HandshakeMessage m;
  ASSERT_TRUE(decode_handshake_message(sent[0].value.data(), sent[0].value.size(), &m));
  NoiseIK server;
  // No remote key is given: an IK responder learns the initiator's static key from the first
  // message.
  server.init(false, server_keys, dht_->namespaces().peer_handshake.data());
  const dht_msg::NoisePayload opened = dht_msg::decode_noise_payload(server.read_message(m.noise));
  // The hook cleared only the address count, so the rest of the payload must come through as the
  // node filled it in.
  EXPECT_TRUE(opened.has_udx);
  EXPECT_EQ(opened.address_count, 0u);
}

// ---- hiding our address, and the agreed relay in the handshake record ----

class HideTest : public RelayHookTest {
 protected:
  // Adds to each test a LAN address, a recorder for completed handshakes and a listening node.
  // Without a local address, an address count of 0 would not show that hiding had any effect.
  void SetUp() override {
    RelayHookTest::SetUp();
    const IPv4Address lan = IPv4Address::from(192, 168, 1, 5, 49737);
    rpc_->set_local_addresses(&lan, 1);
    dht_->on_handshake_complete = [this](uint32_t, const DhtHandshake& s) {
      // The fields are copied out, so later checks do not depend on how long the handshake slot
      // lives.
      completed_.push_back(Done{s.remote_address, s.has_client_address, s.remote_hides_address, s.has_agreed_relay,
                                s.agreed_relay_key, key_from(s.agreed_relay_token)});
    };
    dht_->listen();
  }
  // A client's opening, as FROM_CLIENT from the client or FROM_RELAY from a holder.
  std::vector<uint8_t> opening(HandshakeMode mode, bool hide, bool with_peer) {
    // Starts the client's Noise state afresh, so answer_to() can read only the answer to the
    // latest opening. Call the two in pairs.
    client_.init(true, client_keys_, dht_->namespaces().peer_handshake.data(), dht_->public_key().data());
    dht_msg::NoisePayload p;
    p.has_relay_through = true;
    std::memset(p.relay_public_key, 0xAB, 32);
    std::memset(p.relay_token, 0xCD, 32);
    HandshakeMessage m;
    m.mode = static_cast<uint64_t>(mode);
    m.noise = client_.write_message(dht_msg::encode_noise_payload(p));
    m.hide_address = hide;
    m.has_peer_address = with_peer;
    // Filled in regardless; has_peer_address is what tells whether the message carries it.
    m.peer_address = kAsker;
    return encode_handshake_message(m);
  }
  // The node's answer: the message and the payload the client reads from it.
  HandshakeMessage answer_to(const IPv4Address& to, bool as_request, dht_msg::NoisePayload* payload) {
    HandshakeMessage m;
    std::vector<uint8_t> value;
    // A client that asked directly gets its answer as a response. After FROM_RELAY, the node sends
    // FROM_SERVER to the holder as a request of its own, so it has to be sought among the
    // requests.
    if (as_request) {
      const auto got = requests_to(to);
      if (!got.empty()) value = got.back().value;
    } else {
      const auto got = responses_to(to);
      if (!got.empty()) value = got.back().value;
    }
    // If nothing was sent, `value` is empty and decoding fails here, which reports the missing
    // answer.
    EXPECT_TRUE(decode_handshake_message(value.data(), value.size(), &m));
    *payload = dht_msg::decode_noise_payload(client_.read_message(m.noise));
    return m;
  }

  // What the node's handshake record held at completion, with one entry for each completed
  // handshake in order.
  struct Done {
    IPv4Address remote;
    bool has_client_address;
    bool hides;
    bool agreed;
    Key32 relay_key, token;
  };
  std::vector<Done> completed_;
  Ed25519KeyPair client_keys_ = test_keys(51);
  NoiseIK client_;
};

TEST_F(HideTest, AHidingNodeOffersNoAddressSetsTheBitAndNeverAnswersWithItsOwnRecord) {
  dht_->set_hide_address(true);
  const Key32 target = dht_->self_target();
  // The client does not hide here, so a hide bit in the reply can come only from the node's own
  // setting.
  request(kAsker, dht_cmd::kPeerHandshake, &target, opening(HandshakeMode::kFromClient, false, false));
  dht_msg::NoisePayload p;
  HandshakeMessage m = answer_to(kAsker, false, &p);
  EXPECT_TRUE(m.is(HandshakeMode::kReply));
  EXPECT_TRUE(m.hide_address);
  EXPECT_EQ(p.address_count, 0u);
  EXPECT_TRUE(p.has_udx);
  // Through a holder: the FROM_SERVER it sends back also sets the bit.
  request(kRelayAt, dht_cmd::kPeerHandshake, &target, opening(HandshakeMode::kFromRelay, false, true));
  m = answer_to(kRelayAt, true, &p);
  EXPECT_TRUE(m.is(HandshakeMode::kFromServer));
  EXPECT_TRUE(m.hide_address);
  // The client's address goes back to the holder, which needs it to pass the answer on.
  EXPECT_EQ(m.peer_address, kAsker);
  EXPECT_EQ(p.address_count, 0u);
  // Queries for our key or our topics get no record of ours.
  for (uint32_t command : {dht_cmd::kFindPeer, dht_cmd::kLookup}) {
    request(kAsker, command, &target, {});
    EXPECT_TRUE(responses_to(kAsker).back().value.empty()) << command;
  }
  // The counterpart: the same FIND_PEER now returns a record, so the empty answer before was due
  // to hiding and not to an absent record.
  dht_->set_hide_address(false);
  request(kAsker, dht_cmd::kFindPeer, &target, {});
  EXPECT_FALSE(responses_to(kAsker).back().value.empty());
}

TEST_F(HideTest, AClientThatHidesLeavesNoAddressInTheServersRecord) {
  const Key32 target = dht_->self_target();
  // Straight from the client: answered there, but its address is not kept.
  request(kAsker, dht_cmd::kPeerHandshake, &target, opening(HandshakeMode::kFromClient, true, false));
  dht_msg::NoisePayload p;
  EXPECT_TRUE(answer_to(kAsker, false, &p).is(HandshakeMode::kReply));
  EXPECT_GT(p.address_count, 0u);  // this node does not hide
  // Through a holder without peer address: still relay mode, the answer goes back to the holder.
  request(kRelayAt, dht_cmd::kPeerHandshake, &target, opening(HandshakeMode::kFromRelay, true, false));
  HandshakeMessage m = answer_to(kRelayAt, true, &p);
  EXPECT_TRUE(m.is(HandshakeMode::kFromServer));
  EXPECT_FALSE(m.has_peer_address);
  // One completion for each opening: index 0 is the direct one, index 1 the one through the
  // holder.
  ASSERT_EQ(completed_.size(), 2u);
  for (const Done& d : completed_) {
    EXPECT_FALSE(d.has_client_address);
    EXPECT_TRUE(d.hides);
  }
  // Zero although the datagram came from kAsker: the node replied to that address but did not
  // store it.
  EXPECT_TRUE(completed_[0].remote.is_zero());
  EXPECT_EQ(completed_[1].remote, kRelayAt);  // the holder, which is no address of the client
}

TEST_F(HideTest, BothEndsKeepTheAgreedRelayInTheirRecords) {
  // Server side: what its own payload named.
  dht_->on_own_payload = [](const DhtHandshake&, const dht_msg::NoisePayload* remote, dht_msg::NoisePayload* own) {
    // Takes over the client's whole payload, relay choice included, then drops the addresses that
    // came with it. For an opening `remote` is null and nothing is changed.
    if (remote) *own = *remote, own->address_count = 0;
  };
  const Key32 target = dht_->self_target();
  request(kAsker, dht_cmd::kPeerHandshake, &target, opening(HandshakeMode::kFromClient, false, false));
  ASSERT_EQ(completed_.size(), 1u);
  EXPECT_TRUE(completed_[0].agreed);
  EXPECT_EQ(completed_[0].relay_key, test_key(0xAB));
  EXPECT_EQ(completed_[0].token, test_key(0xCD));

  // Client side: what the server's reply named, and whether it hides.
  dht_->on_own_payload = nullptr;
  const Ed25519KeyPair server_keys = test_keys(61);
  const uint32_t id = dht_->send_handshake(key_from(server_keys.public_key), kRelayAt);
  HandshakeMessage open;
  const auto reqs = requests_to(kRelayAt);
  ASSERT_TRUE(decode_handshake_message(reqs.back().value.data(), reqs.back().value.size(), &open));
  NoiseIK server;
  server.init(false, server_keys, dht_->namespaces().peer_handshake.data());
  // The responder must read the opening before it writes: its reply is encrypted with keys that
  // depend on that message.
  ASSERT_FALSE(server.read_message(open.noise).empty());
  dht_msg::NoisePayload sp;
  sp.has_relay_through = true;
  // Fill values other than the 0xAB and 0xCD of the first handshake, so a relay left over from
  // that one could not pass for this one.
  std::memset(sp.relay_public_key, 0x12, 32);
  std::memset(sp.relay_token, 0x34, 32);
  HandshakeMessage reply;
  reply.mode = static_cast<uint64_t>(HandshakeMode::kReply);
  reply.noise = server.write_message(dht_msg::encode_noise_payload(sp));
  // The hide bit belongs to the outer handshake message, not to the encrypted payload.
  reply.hide_address = true;
  const auto value = encode_handshake_message(reply);
  ResponseFields f;
  // `f` only points into `value`, so `value` must stay alive until answer() has run.
  f.value = value.data();
  f.value_len = value.size();
  // answer() takes the raw datagram while requests_to() gives decoded requests, so the matching
  // one is found again by its transaction id. Leaving the loop right after answer() also matters,
  // because datagrams the node sends in reaction are added to sent_.
  for (const auto& d : sent_) {
    DhtRequest r;
    if (d.to == kRelayAt && decode_request(d.bytes.data(), d.bytes.size(), kSelf, &r) == DecodeResult::kOk &&
        r.tid == reqs.back().req.tid) {
      answer(d, f);
      break;
    }
  }
  ASSERT_EQ(completed_.size(), 2u);
  EXPECT_TRUE(completed_[1].agreed);
  EXPECT_TRUE(completed_[1].hides);
  EXPECT_EQ(completed_[1].relay_key, test_key(0x12));
  EXPECT_EQ(completed_[1].token, test_key(0x34));
  const DhtHandshake* slot = dht_->handshake(id);
  ASSERT_NE(slot, nullptr);
  EXPECT_EQ(slot->server_address, kRelayAt);  // without a peer address, the node it went through
}

}  // namespace
}  // namespace corvane::test
