// Answers to other nodes' requests: the storage commands with their token checks, the general
// answer with closer nodes, token and the own record, and announcements held for others.
#include <gtest/gtest.h>

#include "dht/announcement.h"
#include "dht/mutable_record.h"
#include "dht/peer_record.h"
#include "vael_fixture.h"

namespace corvane::test {
namespace {

// Sends encoded requests to a node through the fixture and checks the responses it sends back,
// together with what its stores then hold. RequestTest::ask sends one request and returns just the
// answers it caused, so a test can tell a store answer followed by a general one from a general
// one alone. Announcements go in through announce_from and are read back with lookup_keys, as
// another node would see them. Stored records last for a whole test, so the rows of a case table
// build on each other and their order matters.
const IPv4Address kAsker = IPv4Address::from(10, 9, 9, 9, 4000);

class RequestTest : public VaelFixture {
 protected:
  // Sends the request and gives the answers it got, in order.
  std::vector<SentResponse> ask(uint32_t command, const Key32* target, const std::vector<uint8_t>& value,
                                bool with_token, const IPv4Address& from = kAsker) {
    // responses_to gives everything sent to that address since the test began, so the count taken
    // here lets the return below cut off answers to earlier requests.
    const size_t before = responses_to(from).size();
    const Key32 token = with_token ? token_for(from) : Key32{};
    // Without a token a null pointer is passed, so the request goes out with no token rather than
    // with the blank one made above.
    request(from, command, target, value, with_token ? &token : nullptr);
    auto all = responses_to(from);
    return std::vector<SentResponse>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
  }
  // The record names k's key even when signer is another pair. That mismatch is how a forged put
  // is made: well formed, but with a signature that does not fit the key it carries.
  std::vector<uint8_t> signed_put(const Ed25519KeyPair& k, uint64_t seq, const std::string& text,
                                  const Ed25519KeyPair* signer = nullptr) {
    const auto* p = reinterpret_cast<const uint8_t*>(text.data());
    uint8_t sig[64];
    // The sequence number and bytes signed here must be the same ones encoded on the next line, or
    // even the honest cases would fail verification.
    sign_mutable(dht_->namespaces().mutable_put, seq, p, text.size(), signer ? *signer : k, sig);
    return encode_mutable_put(key_from(k.public_key), seq, p, text.size(), sig);
  }
  // A store answer: the id, no token, no closer nodes.
  static void expect_store_answer(const SentResponse& r, uint32_t error) {
    EXPECT_TRUE(r.res.id_valid);
    EXPECT_FALSE(r.res.has_token);
    EXPECT_EQ(r.res.closer_count, 0);
    EXPECT_EQ(r.res.error, error);
  }
  static void expect_general_answer(const SentResponse& r) {
    // The value and the closer nodes are left to the caller, because a general answer to a get may
    // carry a value and one to a put does not.
    EXPECT_TRUE(r.res.has_token);
    EXPECT_EQ(r.res.error, 0u);
  }
};

// An accepted token yields two answers, the store result and then the general one; without a token
// there is no store answer at all. The good row comes last because it stores the key that the
// earlier rows expect to be absent.
TEST_F(RequestTest, ImmutablePutNeedsAValidTokenAndAMatchingHash) {
  const std::vector<uint8_t> value = {1, 2, 3};
  const Key32 key = blake2b256(value.data(), value.size());
  const Key32 wrong = test_key(4);
  struct Case {
    const char* name;
    const Key32* target;
    bool token;
    int answers;
    uint32_t error;
    bool stored;
  } cases[] = {
      {"no token", &key, false, 1, 0, false},
      {"bad hash", &wrong, true, 2, 1, false},
      {"good", &key, true, 2, 0, true},
  };
  for (const Case& c : cases) {
    const auto got = ask(dht_cmd::kImmutablePut, c.target, value, c.token);
    ASSERT_EQ(static_cast<int>(got.size()), c.answers) << c.name;
    if (c.answers == 2) expect_store_answer(got[0], c.error);
    expect_general_answer(got.back());
    // Looks under the value's true hash whatever target the row used, so the bad hash row also
    // proves the value was not quietly filed under its right key. The check after the loop covers
    // the wrong key.
    EXPECT_EQ(dht_->load_immutable(key, nullptr), c.stored) << c.name;
  }
  EXPECT_FALSE(dht_->load_immutable(wrong, nullptr));
}

TEST_F(RequestTest, StaleTokenGetsOnlyTheGeneralAnswerWithAFreshToken) {
  const std::vector<uint8_t> value = {9};
  const Key32 key = blake2b256(value.data(), value.size());
  // Issued before the clock moves. The request is sent directly below because ask would fetch a
  // fresh token and hide the staleness.
  const Key32 old = token_for(kAsker);
  for (int i = 0; i < 3; ++i) advance(TokenSecrets::kRotateMs);  // rotated twice since it was issued
  request(kAsker, dht_cmd::kImmutablePut, &key, value, &old);
  const auto got = responses_to(kAsker);
  ASSERT_EQ(got.size(), 1u);
  expect_general_answer(got[0]);
  // The token in the answer must pass the node's own check for this address, which is what lets
  // the asker repeat its put.
  EXPECT_TRUE(rpc_->check_token(kAsker, got[0].res.token.data()));
  EXPECT_FALSE(dht_->load_immutable(key, nullptr));
}

TEST_F(RequestTest, MutablePutCases) {
  const Ed25519KeyPair k = test_keys(7), other = test_keys(8);
  const Key32 target = blake2b256(key_from(k.public_key));
  const Key32 elsewhere = test_key(3);
  // The rows run in order against one record. It is stored at 4, keeps its value against a
  // different one at 4 and against 3, then moves to 6; the last three rows carry 7 or 8 or cannot
  // be decoded, and must leave 6 in place.
  struct Case {
    const char* name;
    std::vector<uint8_t> value;
    const Key32* target;
    uint32_t error;
    // The sequence number held under the signer's own target after the row has run, even for the
    // row that sends its put elsewhere.
    uint64_t stored_seq;
  } cases[] = {
      {"first", signed_put(k, 4, "a"), &target, 0, 4},
      {"same seq same value", signed_put(k, 4, "a"), &target, 0, 4},
      {"same seq other value", signed_put(k, 4, "b"), &target, 16, 4},
      {"lower seq", signed_put(k, 3, "c"), &target, 17, 4},
      {"higher seq", signed_put(k, 6, "d"), &target, 0, 6},
      {"forged", signed_put(k, 7, "e", &other), &target, 16, 6},
      {"key not the target", signed_put(k, 8, "f"), &elsewhere, 1, 6},
      {"malformed", {1, 2, 3}, &target, 1, 6},
  };
  for (const Case& c : cases) {
    const auto got = ask(dht_cmd::kMutablePut, c.target, c.value, true);
    ASSERT_EQ(got.size(), 2u) << c.name;
    expect_store_answer(got[0], c.error);
    const MutableRecord* r = dht_->load_mutable(target);
    // The first row stores a record and no later row may remove it, so a null here means a refused
    // put destroyed what was held.
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->seq, c.stored_seq) << c.name;
  }
  // Sequence 9 would be accepted with a token. Without one there is just the general answer, and
  // the record stays at 6.
  EXPECT_EQ(ask(dht_cmd::kMutablePut, &target, signed_put(k, 9, "g"), false).size(), 1u);
  EXPECT_EQ(dht_->load_mutable(target)->seq, 6u);
}

// Gets are answered once, value, closer nodes and token together, so the requester's walk goes on
// and its put can commit.
TEST_F(RequestTest, MutableGetAnswersOnceAndOnlyAtOrAboveTheMinimum) {
  add_nodes(5);
  const Ed25519KeyPair k = test_keys(7);
  const Key32 target = blake2b256(key_from(k.public_key));
  ask(dht_cmd::kMutablePut, &target, signed_put(k, 4, "four"), true);
  // Asks for at least 5 while 4 is stored: the answer still has its token and closer nodes, with
  // the value left empty. Asking for 4 below gets the record, so the minimum is inclusive.
  auto got = ask(dht_cmd::kMutableGet, &target, encode_mutable_get_request(5), false);
  ASSERT_EQ(got.size(), 1u);
  expect_general_answer(got[0]);
  EXPECT_EQ(got[0].res.closer_count, 5);
  EXPECT_TRUE(got[0].value.empty());
  got = ask(dht_cmd::kMutableGet, &target, encode_mutable_get_request(4), false);
  ASSERT_EQ(got.size(), 1u);
  expect_general_answer(got[0]);
  MutableRecord r;
  ASSERT_TRUE(decode_mutable_get_answer(got[0].value.data(), got[0].value.size(), &r));
  EXPECT_EQ(r.seq, 4u);
  EXPECT_EQ(std::string(r.value.begin(), r.value.end()), "four");
  got = ask(dht_cmd::kMutableGet, &target, {}, false);  // no minimum: 0
  EXPECT_FALSE(got.at(0).value.empty());
  // A get without a target is the exception to answering once: a store answer with error 1 comes
  // first, then the general answer.
  got = ask(dht_cmd::kMutableGet, nullptr, {}, false);
  ASSERT_EQ(got.size(), 2u);
  expect_store_answer(got[0], 1);
}

TEST_F(RequestTest, ImmutableGetAnswersOnceWithTheStoredValue) {
  add_nodes(5);
  const std::vector<uint8_t> value = {5, 6};
  const Key32 key = blake2b256(value.data(), value.size());
  auto got = ask(dht_cmd::kImmutableGet, &key, {}, false);
  ASSERT_EQ(got.size(), 1u);
  expect_general_answer(got[0]);
  EXPECT_EQ(got[0].res.closer_count, 5);
  EXPECT_TRUE(got[0].value.empty());
  ask(dht_cmd::kImmutablePut, &key, value, true);
  got = ask(dht_cmd::kImmutableGet, &key, {}, false);
  ASSERT_EQ(got.size(), 1u);
  // An immutable value comes back as the bare stored bytes, with no sequence number or signature
  // to decode, since its hash is the key it was asked by.
  EXPECT_EQ(got[0].value, value);
  EXPECT_TRUE(got[0].res.has_token);
  got = ask(dht_cmd::kImmutableGet, nullptr, {}, false);
  ASSERT_EQ(got.size(), 2u);
  expect_store_answer(got[0], 1);
}

TEST_F(RequestTest, GeneralAnswerCarriesCloserNodesAndAToken) {
  // More nodes than an answer carries, so the count of 20 below shows the limit and not the size
  // of the table.
  add_nodes(30);
  const Key32 target = test_key(0x31);
  const auto got = ask(7 + 100, &target, {}, false);  // an unknown command gets the general answer
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].res.closer_count, 20);
  EXPECT_TRUE(got[0].res.has_token);
  EXPECT_TRUE(got[0].value.empty());
  RoutingEntry near[20];
  rpc_->closest(target, 20, near);
  // Compared with the node's own search of its routing table, which ties the first entry sent to
  // the nearest node known for the target.
  EXPECT_EQ(got[0].res.closer_nodes[0], near[0].address);
}

TEST_F(RequestTest, OwnRecordOnlyWhileListeningAndJoined) {
  const Key32 topic = test_key(0x61);
  // Each call sends a new request, so the same lookup can be repeated after every change of state.
  // The at(0) throws if no answer came, instead of reading past the end.
  auto lookup = [&] { return ask(dht_cmd::kLookup, &topic, {}, false).at(0); };
  EXPECT_TRUE(lookup().value.empty());
  dht_->join_topic(topic, true, true);
  EXPECT_TRUE(lookup().value.empty());  // joined, not listening
  dht_->listen();
  const SentResponse r = lookup();
  LookupAnswer a;
  ASSERT_TRUE(decode_lookup_answer(r.value.data(), r.value.size(), &a));
  ASSERT_EQ(a.peer_count, 1);
  EXPECT_EQ(a.peers[0].public_key, dht_->public_key());
  EXPECT_TRUE(r.res.has_token);
  dht_->leave_topic(topic);
  EXPECT_TRUE(lookup().value.empty());  // listening, no longer joined

  // The node has left the topic but is still listening, and that is enough for it to be found
  // under its own target.
  const Key32 self = dht_->self_target();
  const auto fp = ask(dht_cmd::kFindPeer, &self, {}, false);
  ASSERT_EQ(fp.size(), 1u);
  EXPECT_EQ(fp[0].value.size(), 33u);
  PeerRecord p;
  ASSERT_TRUE(decode_peer_record(fp[0].value.data(), fp[0].value.size(), &p));
  EXPECT_EQ(p.public_key, dht_->public_key());
}

// ---- announcements held for others (a peer behind a NAT is found through them) ------------------

class HeldAnnouncementTest : public RequestTest {
 protected:
  void announce_from(const IPv4Address& from, const Ed25519KeyPair& k, const Key32& target, uint32_t command,
                     bool good_token = true, bool good_signature = true) {
    const Key32 token = token_for(from);
    // The bad token is both signed over and sent, so the signature stays valid and the token check
    // alone can refuse the request.
    const Key32 signed_token = good_token ? token : test_key(0xEE);
    const DhtNamespaces& ns = dht_->namespaces();
    // Announce and unannounce are signed under different namespaces, so the one has to be picked
    // to match the command or the signature will not verify.
    auto value = make_announcement(command == dht_cmd::kAnnounce ? ns.announce : ns.unannounce, target, rpc_->own_id(),
                                   signed_token, k);
    // Flips one bit and keeps the length, so the value still decodes and is refused for its
    // signature rather than its form.
    if (!good_signature) value.back() ^= 1;
    request(from, command, &target, value, good_token ? &token : &signed_token);
  }
  // Gives the keys in the order of the answer, which the ordering test relies on. No answer, an
  // empty value and one that does not decode all come back as an empty list.
  std::vector<Key32> lookup_keys(const Key32& topic) {
    const auto got = ask(dht_cmd::kLookup, &topic, {}, false);
    LookupAnswer a;
    std::vector<Key32> keys;
    if (!got.empty() && decode_lookup_answer(got[0].value.data(), got[0].value.size(), &a)) {
      for (int i = 0; i < a.peer_count; ++i) keys.push_back(a.peers[i].public_key);
    }
    return keys;
  }
  Ed25519KeyPair peer_ = test_keys(20);
  // Computed from peer_, so it must stay declared after it: members are initialised in declaration
  // order.
  Key32 peer_key_ = key_from(peer_.public_key);
  IPv4Address peer_at_ = IPv4Address::from(50, 0, 0, 1, 31000);
};

TEST_F(HeldAnnouncementTest, OnlyVerifiedAnnouncementsAreHeld) {
  const Key32 topic = test_key(0x71);
  struct Case {
    const char* name;
    bool token;
    bool signature;
  } cases[] = {{"stale token", false, true}, {"bad signature", true, false}};
  for (const Case& c : cases) {
    announce_from(peer_at_, peer_, topic, dht_cmd::kAnnounce, c.token, c.signature);
    EXPECT_TRUE(lookup_keys(topic).empty()) << c.name;
  }
  EXPECT_EQ(dht_->stats().announcements_refused, 2u);
  // Refusals say why, with a fresh token: 1 for the token, so the announcer can try again with
  // it, 16 for the signature.
  const auto answers = responses_to(peer_at_);
  std::vector<uint32_t> errors;
  for (const auto& a : answers) {
    if (a.value.empty() && a.res.closer_count == 0) errors.push_back(a.res.error);  // not the lookups'
    EXPECT_TRUE(a.res.has_token);
  }
  EXPECT_EQ(errors, (std::vector<uint32_t>{dht_error::kRefused, dht_error::kBadSignature}));
  // The same peer and topic succeed once token and signature are both good, so the two refusals
  // above leave nothing behind that blocks a retry.
  announce_from(peer_at_, peer_, topic, dht_cmd::kAnnounce);
  EXPECT_EQ(lookup_keys(topic), std::vector<Key32>{peer_key_});
  // The answer to an ANNOUNCE is the general one.
  EXPECT_TRUE(responses_to(peer_at_).back().res.has_token);
}

// An announcement is signed over the node id of the address it was sent to, which is what the
// announcer knows of the holder, and over the holder's own token, which binds it to the holder.
TEST_F(HeldAnnouncementTest, AnnouncementBindsToTheHolderItWasMadeFor) {
  const Key32 topic = test_key(0x75);
  const IPv4Address other_holder = IPv4Address::from(30, 0, 0, 9, 49737);
  const IPv4Address our_other_address = IPv4Address::from(127, 0, 0, 1, 49737);
  const Key32 ours = token_for(peer_at_);
  const Key32 theirs = test_key(0x3C);  // a token the other holder gave
  // The second row has a matching node id but a foreign token, the third our token but a foreign
  // id, so each check is seen to refuse by itself. The held row is last, since its record would
  // show up in the lookups of any row after it.
  struct Case {
    const char* name;
    IPv4Address signed_for;
    const Key32* token;
    IPv4Address to;
    bool held;
  } cases[] = {
      {"made for the other holder, sent to us", other_holder, &theirs, kSelf, false},
      {"made for the other holder, replayed naming it", other_holder, &theirs, other_holder, false},
      {"our token, signed for the other holder", other_holder, &ours, kSelf, false},
      {"our token, signed for the address it was sent to", our_other_address, &ours, our_other_address, true},
  };
  for (const Case& c : cases) {
    // Built by hand because announce_from signs for the node's own id, while here the signed id,
    // the token and the destination must vary separately.
    const auto value = make_announcement(dht_->namespaces().announce, topic, node_id_of(c.signed_for), *c.token, peer_);
    RequestFields f;
    f.tid = 90;
    f.to = c.to;
    f.command = dht_cmd::kAnnounce;
    f.target = &topic;
    f.token = c.token;
    f.value = value.data();
    f.value_len = value.size();
    deliver_request(peer_at_, f);
    EXPECT_EQ(lookup_keys(topic).size(), c.held ? 1u : 0u) << c.name;
  }
}

// A holder that has not claimed an id (its own id is provisional) checks against the address it
// was reached at, so it holds what was signed for that address.
TEST(HeldAnnouncementUnclaimed, HolderWithoutAnIdStillVerifies) {
  DhtRpc rpc([] { return 5u; });
  // Whatever the node sends is dropped; the test judges by the announcement store and not by an
  // answer.
  rpc.set_socket([](const IPv4Address&, const uint8_t*, size_t) {});
  rpc.tick(1000);
  VaelDht dht;
  dht.init(rpc, test_keys(1));
  dht.tick(1000);
  // With a claimed id the test could pass without ever reaching the case it is for, so it stops
  // here if one is set.
  ASSERT_FALSE(rpc.has_id());
  const IPv4Address holder_at = IPv4Address::from(30, 0, 0, 1, 49737);
  const IPv4Address from = IPv4Address::from(50, 0, 0, 1, 31000);
  const Key32 topic = test_key(0x76);
  Key32 token;
  // Made for the same address that on_message is given as the sender below, since a token is tied
  // to the address it was issued to.
  rpc.make_token(from, token.data());
  // The node id signed here is derived from holder_at, the address the request names as its
  // destination, and that agreement is what the holder can check without an id of its own.
  const auto value = make_announcement(dht.namespaces().announce, topic, node_id_of(holder_at), token, test_keys(20));
  RequestFields f;
  f.tid = 91;
  f.to = holder_at;
  f.command = dht_cmd::kAnnounce;
  f.target = &topic;
  f.token = &token;
  f.value = value.data();
  f.value_len = value.size();
  const auto bytes = encode_request(f);
  rpc.on_message(bytes.data(), bytes.size(), from);
  EXPECT_EQ(dht.announce_store().size(), 1u);
}

TEST_F(HeldAnnouncementTest, UnannounceRemovesAndRecordsExpire) {
  const Key32 topic = test_key(0x72);
  announce_from(peer_at_, peer_, topic, dht_cmd::kAnnounce);
  ASSERT_EQ(lookup_keys(topic).size(), 1u);
  // The token is good and just the signature is broken, so knowing a valid token does not let a
  // sender remove someone's record.
  announce_from(peer_at_, peer_, topic, dht_cmd::kUnannounce, true, false);  // forged: ignored
  ASSERT_EQ(lookup_keys(topic).size(), 1u);
  announce_from(peer_at_, peer_, topic, dht_cmd::kUnannounce);
  EXPECT_TRUE(lookup_keys(topic).empty());

  // A peer announces itself under the hash of its public key, the target a FIND_PEER for it asks
  // by.
  const Key32 self = blake2b256(peer_key_);
  announce_from(peer_at_, peer_, self, dht_cmd::kAnnounce);
  auto fp = ask(dht_cmd::kFindPeer, &self, {}, false);
  PeerRecord p;
  ASSERT_TRUE(decode_peer_record(fp[0].value.data(), fp[0].value.size(), &p));
  EXPECT_EQ(p.public_key, peer_key_);
  // Exactly the lifetime passes, so a record is already gone when its age reaches kTtlMs, not one
  // step later.
  advance(AnnounceStore::kTtlMs);
  fp = ask(dht_cmd::kFindPeer, &self, {}, false);
  EXPECT_TRUE(fp[0].value.empty());
  // The store is empty, so the expired record has really been dropped and not merely left out of
  // the answer.
  EXPECT_EQ(dht_->announce_store().size(), 0u);
}

TEST_F(HeldAnnouncementTest, LookupGivesUpToSixteenNewestFirstAndTheOwnRecordFirst) {
  const Key32 topic = test_key(0x73);
  std::vector<Key32> keys;
  for (int i = 0; i < 18; ++i) {
    const Ed25519KeyPair k = test_keys(static_cast<uint8_t>(100 + i));
    keys.push_back(key_from(k.public_key));
    announce_from(IPv4Address::from(50, 0, static_cast<uint8_t>(i), 1, 31000), k, topic, dht_cmd::kAnnounce);
    // Gives each announcement a different time, so newest first has one right order.
    advance(10);
  }
  auto got = lookup_keys(topic);
  ASSERT_EQ(got.size(), 16u);
  EXPECT_EQ(got.front(), keys[17]);
  // Eighteen are held and sixteen given: keys 17 down to 2, with the two oldest, 0 and 1, left
  // out.
  EXPECT_EQ(got.back(), keys[2]);
  dht_->join_topic(topic, true, false);
  dht_->listen();
  got = lookup_keys(topic);
  ASSERT_EQ(got.size(), 16u);
  // The own record takes one of the sixteen places, which leaves fifteen for held announcements,
  // newest first from key 17.
  EXPECT_EQ(got[0], dht_->public_key());
  EXPECT_EQ(got[1], keys[17]);
}

TEST_F(HeldAnnouncementTest, FloodFromOneAddressKeepsOthersAnnouncements) {
  const Key32 topic = test_key(0x74);
  // Announced before the flood, so this is the oldest record and the first to go if room were made
  // by age alone.
  announce_from(peer_at_, peer_, topic, dht_cmd::kAnnounce);
  const IPv4Address flooder = IPv4Address::from(66, 6, 6, 6, 1000);
  for (int i = 0; i < 400; ++i) {
    const Ed25519KeyPair k = test_keys(static_cast<uint8_t>(i));
    Key32 t = test_key(static_cast<uint8_t>(i));
    // The seed above wraps after 256, so 256 would repeat the target of 0; the high byte of i
    // keeps them apart.
    t[1] = static_cast<uint8_t>(i >> 8);
    // Odd rounds pile 200 announcements on the shared topic and even rounds spread 200 over
    // separate targets, so both the limit per address and the limit per address and target come
    // under pressure.
    announce_from(flooder, k, i % 2 ? topic : t, dht_cmd::kAnnounce);
  }
  EXPECT_LE(dht_->announce_store().endpoint_count(flooder), AnnounceStore::kMaxPerEndpoint);
  const auto got = lookup_keys(topic);
  // The one extra is the record of peer_, which comes from another address and does not count
  // against the flooder's share.
  EXPECT_LE(static_cast<int>(got.size()), 1 + AnnounceStore::kMaxPerEndpointPerTarget);
  EXPECT_NE(std::find(got.begin(), got.end(), peer_key_), got.end());
}

}  // namespace
}  // namespace corvane::test
