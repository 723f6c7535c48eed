// A holder relays handshakes and hole-punch messages for peers whose announcements it holds, and
// for no one else.
#include <gtest/gtest.h>

#include "dht/announcement.h"
#include "dht/handshake_message.h"
#include "dht/holepunch_message.h"
#include "vael_fixture.h"

namespace corvane::test {
namespace {

const IPv4Address kAnnouncer = IPv4Address::from(80, 1, 1, 1, 41000);  // its NAT mapping
const IPv4Address kClient = IPv4Address::from(90, 2, 2, 2, 42000);
const IPv4Address kStranger = IPv4Address::from(91, 3, 3, 3, 43000);

class RelayTest : public VaelFixture {
 protected:
  void SetUp() override {
    VaelFixture::SetUp();
    dht_->on_holepunch_request = [this](const DhtRequest& r) { holepunch_seen_.push_back(r.from); };
    target_ = blake2b256(key_from(announcer_keys_.public_key));
  }
  // The announcer's self-announcement, as sent from `from` (a new address: it came back there).
  void hold_announcer(const IPv4Address& from = kAnnouncer) {
    const Key32 token = token_for(from);
    const auto value = make_announcement(dht_->namespaces().announce, target_, rpc_->own_id(), token, announcer_keys_);
    request(from, dht_cmd::kAnnounce, &target_, value, &token);
    ASSERT_EQ(dht_->announce_store().size(), 1u);
  }
  void opening_from(const IPv4Address& from, uint16_t tid, const Key32* target = nullptr) {
    HandshakeMessage m;
    m.mode = static_cast<uint64_t>(HandshakeMode::kFromClient);
    m.noise = {1, 2, 3, 4};
    request(from, dht_cmd::kPeerHandshake, target ? target : &target_, encode_handshake_message(m), nullptr, tid);
  }
  void holepunch_from(const IPv4Address& from, uint16_t tid, uint64_t id = 7, const IPv4Address* named = nullptr) {
    HolepunchMessage m;
    m.mode = 1;
    m.id = id;
    if (named) {
      m.flags |= holepunch_flags::kPeerAddress;
      m.peer_address = *named;
    }
    m.payload.assign(48, 0x33);
    request(from, dht_cmd::kPeerHolepunch, nullptr, encode_holepunch_message(m), nullptr, tid);
  }
  // The session's FROM_RELAY request, as the announcer got it.
  SentRequest forwarded_opening() {
    auto reqs = requests_to(kAnnouncer);
    EXPECT_EQ(reqs.size(), 1u);
    return reqs.empty() ? SentRequest{} : reqs.back();
  }
  void server_reply(uint16_t tid, const IPv4Address& from = kAnnouncer) {
    HandshakeMessage m;
    m.mode = static_cast<uint64_t>(HandshakeMode::kFromServer);
    m.noise = {9, 8, 7};
    m.has_peer_address = true;
    m.peer_address = kClient;
    request(from, dht_cmd::kPeerHandshake, &target_, encode_handshake_message(m), nullptr, tid);
  }
  // Opens a session and completes its handshake.
  void relay_a_handshake() {
    hold_announcer();
    opening_from(kClient, 900);
    server_reply(forwarded_opening().req.tid);
    ASSERT_EQ(responses_to(kClient).size(), 1u);
  }

  Ed25519KeyPair announcer_keys_ = test_keys(70);
  Key32 target_;
  std::vector<IPv4Address> holepunch_seen_;
};

TEST_F(RelayTest, HandshakeForATargetNotHeldGetsNothing) {
  opening_from(kClient, 900);
  EXPECT_TRUE(sent_.empty());
  hold_announcer();
  const Key32 other = test_key(0x44);
  const size_t before = sent_.size();
  opening_from(kClient, 901, &other);
  EXPECT_EQ(sent_.size(), before);
  EXPECT_EQ(dht_->stats().handshakes_relayed, 0u);
}

TEST_F(RelayTest, OpeningGoesToTheStoredAddressAndTheServerReplyBackToTheClient) {
  hold_announcer();
  opening_from(kClient, 900);
  const SentRequest fwd = forwarded_opening();
  EXPECT_EQ(fwd.req.command, dht_cmd::kPeerHandshake);
  EXPECT_EQ(fwd.req.target, target_);
  HandshakeMessage m;
  ASSERT_TRUE(decode_handshake_message(fwd.value.data(), fwd.value.size(), &m));
  EXPECT_TRUE(m.is(HandshakeMode::kFromRelay));
  ASSERT_TRUE(m.has_peer_address);
  EXPECT_EQ(m.peer_address, kClient);
  EXPECT_EQ(m.noise, (std::vector<uint8_t>{1, 2, 3, 4}));
  EXPECT_TRUE(responses_to(kClient).empty());

  server_reply(static_cast<uint16_t>(fwd.req.tid + 1));  // another transaction: not this session
  EXPECT_TRUE(responses_to(kClient).empty());
  server_reply(fwd.req.tid);
  auto answers = responses_to(kClient);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].res.tid, 900);
  ASSERT_TRUE(decode_handshake_message(answers[0].value.data(), answers[0].value.size(), &m));
  EXPECT_TRUE(m.is(HandshakeMode::kReply));
  EXPECT_EQ(m.peer_address, kAnnouncer);
  EXPECT_EQ(m.noise, (std::vector<uint8_t>{9, 8, 7}));

  opening_from(kClient, 900);  // the client retransmits: the reply again, nothing new forwarded
  EXPECT_EQ(responses_to(kClient).size(), 2u);
  EXPECT_EQ(requests_to(kAnnouncer).size(), 1u);
  EXPECT_EQ(dht_->stats().handshakes_relayed, 1u);
}

// An end that sets the hide-address bit has its address left out of what the holder passes to
// the other end, each way; the bit travels on so the far end knows.
TEST_F(RelayTest, HiddenEndsAddressIsLeftOutEachWay) {
  struct Case {
    const char* name;
    bool client_hides, server_hides;
  } cases[] = {{"client hides", true, false}, {"server hides", false, true}, {"both hide", true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    sent_.clear();
    hold_announcer();
    HandshakeMessage open;
    open.mode = static_cast<uint64_t>(HandshakeMode::kFromClient);
    open.noise = {1, 2, 3, 4};
    open.hide_address = c.client_hides;
    request(kClient, dht_cmd::kPeerHandshake, &target_, encode_handshake_message(open), nullptr, 900);
    const SentRequest fwd = forwarded_opening();
    HandshakeMessage m;
    ASSERT_TRUE(decode_handshake_message(fwd.value.data(), fwd.value.size(), &m));
    EXPECT_TRUE(m.is(HandshakeMode::kFromRelay));
    EXPECT_EQ(m.has_peer_address, !c.client_hides);
    EXPECT_EQ(m.hide_address, c.client_hides);

    HandshakeMessage back;
    back.mode = static_cast<uint64_t>(HandshakeMode::kFromServer);
    back.noise = {9, 8, 7};
    back.has_peer_address = !c.client_hides;  // the server names only what it was given
    back.peer_address = kClient;
    back.hide_address = c.server_hides;
    request(kAnnouncer, dht_cmd::kPeerHandshake, &target_, encode_handshake_message(back), nullptr, fwd.req.tid);
    const auto answers = responses_to(kClient);
    ASSERT_EQ(answers.size(), 1u);
    ASSERT_TRUE(decode_handshake_message(answers[0].value.data(), answers[0].value.size(), &m));
    EXPECT_TRUE(m.is(HandshakeMode::kReply));
    EXPECT_EQ(m.has_peer_address, !c.server_hides);
    EXPECT_EQ(m.hide_address, c.server_hides);
    if (m.has_peer_address) {
      EXPECT_EQ(m.peer_address, kAnnouncer);
    }
  }
}

// An announcer that left and came back at another address before its holder got a reply: the
// client's next copy of the opening goes to the new address, the new session's reply reaches the
// client naming that address, and hole punching follows. The dead address is done with.
TEST_F(RelayTest, UnansweredOpeningFollowsTheAnnouncerToItsNewAddress) {
  const IPv4Address moved = IPv4Address::from(80, 1, 1, 9, 45000);
  hold_announcer();
  opening_from(kClient, 900);
  const uint16_t first_tid = forwarded_opening().req.tid;
  hold_announcer(moved);
  opening_from(kClient, 900);  // the client's retransmission
  EXPECT_EQ(requests_to(kAnnouncer).size(), 1u);
  const auto to_moved = requests_to(moved);
  ASSERT_EQ(to_moved.size(), 1u);
  HandshakeMessage m;
  ASSERT_TRUE(decode_handshake_message(to_moved[0].value.data(), to_moved[0].value.size(), &m));
  EXPECT_TRUE(m.is(HandshakeMode::kFromRelay));
  EXPECT_EQ(m.peer_address, kClient);
  EXPECT_EQ(m.noise, (std::vector<uint8_t>{1, 2, 3, 4}));
  EXPECT_EQ(dht_->stats().handshakes_relayed, 1u);  // one session, moved

  server_reply(first_tid);  // a late word from the old address
  EXPECT_TRUE(responses_to(kClient).empty());
  server_reply(to_moved[0].req.tid, moved);
  const auto answers = responses_to(kClient);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].res.tid, 900);
  ASSERT_TRUE(decode_handshake_message(answers[0].value.data(), answers[0].value.size(), &m));
  EXPECT_TRUE(m.is(HandshakeMode::kReply));
  EXPECT_EQ(m.peer_address, moved);

  holepunch_from(kClient, 1234);
  EXPECT_EQ(sent_commands(dht_cmd::kPeerHolepunch).size(), 1u);
  EXPECT_EQ(sent_commands(dht_cmd::kPeerHolepunch)[0].to, moved);
}

TEST_F(RelayTest, AnnouncerIsNotRelayedToItself) {
  hold_announcer();
  const size_t before = requests_to(kAnnouncer).size();
  opening_from(kAnnouncer, 900);
  EXPECT_EQ(requests_to(kAnnouncer).size(), before);
}

TEST_F(RelayTest, HolepunchPassesBetweenTheEndsAndAnswersGoBack) {
  relay_a_handshake();
  holepunch_from(kClient, 1234);
  auto to_announcer = requests_to(kAnnouncer);
  ASSERT_EQ(to_announcer.size(), 2u);
  const SentRequest& fwd = to_announcer.back();
  EXPECT_EQ(fwd.req.command, dht_cmd::kPeerHolepunch);
  HolepunchMessage m;
  ASSERT_TRUE(decode_holepunch_message(fwd.value.data(), fwd.value.size(), &m));
  ASSERT_TRUE(m.has_peer_address());
  EXPECT_EQ(m.peer_address, kClient);
  EXPECT_EQ(m.id, 7u);
  EXPECT_TRUE(holepunch_seen_.empty());  // not for this node's connector
  EXPECT_EQ(responses_to(kClient).size(), 1u);

  // The announcer's answer to the forward is the client's answer.
  const std::vector<uint8_t> value = {5, 5};
  ResponseFields f;
  f.value = value.data();
  f.value_len = value.size();
  const auto forwards = sent_commands(dht_cmd::kPeerHolepunch);
  ASSERT_EQ(forwards.size(), 1u);
  answer(forwards[0], f, false);
  auto answers = responses_to(kClient);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[1].res.tid, 1234);
  EXPECT_EQ(answers[1].value, value);

  holepunch_from(kAnnouncer, 77, 3);  // and the other way
  const auto to_client = requests_to(kClient);
  ASSERT_EQ(to_client.size(), 1u);
  ASSERT_TRUE(decode_holepunch_message(to_client[0].value.data(), to_client[0].value.size(), &m));
  EXPECT_EQ(m.peer_address, kAnnouncer);
  EXPECT_EQ(dht_->stats().holepunches_relayed, 2u);
}

// An announcer that twenty clients reach at once names the client its message is for; the holder
// finds that one among all their sessions, not only the latest. A name with no session between the
// two is no destination: the message goes where an unnamed one goes.
TEST_F(RelayTest, AnnouncerReachesTheClientItNamesAmongMany) {
  hold_announcer();
  std::vector<IPv4Address> clients;
  for (int i = 0; i < 20; ++i) {
    clients.push_back(IPv4Address::from(90, 2, 3, static_cast<uint8_t>(i + 1), 42000));
    opening_from(clients.back(), static_cast<uint16_t>(100 + i));
  }
  struct Case {
    const char* name;
    const IPv4Address* named;
    std::vector<IPv4Address> reached;
  } cases[] = {
      {"the first client", &clients[0], {clients[0]}},
      {"the latest client", &clients[19], {clients[19]}},
      {"nobody", nullptr, {clients[19], clients[18], clients[17], clients[16]}},
      {"a stranger", &kStranger, {clients[19], clients[18], clients[17], clients[16]}},
  };
  uint16_t tid = 500;
  for (const Case& c : cases) {
    const size_t before = sent_.size();
    holepunch_from(kAnnouncer, tid++, 3, c.named);
    std::vector<IPv4Address> reached;
    for (size_t i = before; i < sent_.size(); ++i) {
      DhtRequest r;
      if (decode_request(sent_[i].bytes.data(), sent_[i].bytes.size(), kSelf, &r) == DecodeResult::kOk &&
          r.command == dht_cmd::kPeerHolepunch) {
        reached.push_back(sent_[i].to);
      }
    }
    EXPECT_EQ(reached, c.reached) << c.name;
  }
}

TEST_F(RelayTest, HolepunchFromOutsideASessionIsTheConnectors) {
  relay_a_handshake();
  holepunch_from(kStranger, 5);
  EXPECT_EQ(holepunch_seen_, std::vector<IPv4Address>{kStranger});
  const auto answers = responses_to(kStranger);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_TRUE(answers[0].res.has_token);  // the general answer
  advance(RelayTable::kSessionMs);
  holepunch_from(kClient, 6);  // the session has ended
  EXPECT_EQ(holepunch_seen_.size(), 2u);
  EXPECT_EQ(dht_->stats().holepunches_relayed, 0u);
}

TEST_F(RelayTest, ForwardsPerClientAreRateLimited) {
  relay_a_handshake();
  for (int i = 0; i < 1000; ++i) holepunch_from(kClient, static_cast<uint16_t>(2000 + i));
  EXPECT_LE(dht_->stats().holepunches_relayed, static_cast<uint64_t>(RelayRateLimit::kPerSecond));
  EXPECT_GT(dht_->stats().relay_refused, 0u);
  EXPECT_LE(dht_->relay_table().forward_count(), RelayTable::kMaxForwards);
  advance(RelayTable::kForwardMs);
  const uint64_t before = dht_->stats().holepunches_relayed;
  holepunch_from(kClient, 9999);
  EXPECT_EQ(dht_->stats().holepunches_relayed, before + 1);
}

TEST_F(RelayTest, SessionsPerClientAreBounded) {
  hold_announcer();
  for (int i = 0; i < RelayTable::kMaxSessionsPerClient + 5; ++i) opening_from(kClient, static_cast<uint16_t>(i + 1));
  EXPECT_EQ(dht_->relay_table().session_count(), RelayTable::kMaxSessionsPerClient);
  EXPECT_EQ(dht_->stats().relay_refused, 5u);
}

}  // namespace
}  // namespace corvane::test
