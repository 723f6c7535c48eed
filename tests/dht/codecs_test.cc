// The peer DHT's value formats: round trips, the reader bounds, cut input, and the signatures.
#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>

#include "dht/announcement.h"
#include "dht/dht_commands.h"
#include "dht/handshake_message.h"
#include "dht/holepunch_message.h"
#include "dht/mutable_record.h"
#include "dht/peer_record.h"
#include "encoding/message.h"
#include "vael_fixture.h"

namespace corvane::test {
namespace {

// A peer record written by hand with any number of relays (the encoder caps at 8).
std::vector<uint8_t> raw_record(uint8_t key, int relays) {
  // Written as the key, the relay count and then that many addresses, the layout the decoder has
  // to read.
  return encode_message([&](auto& w) {
    const Key32 k = test_key(key);
    w.fixed32(k.data());
    w.uint(static_cast<uint64_t>(relays));
    for (int i = 0; i < relays; ++i) w.ipv4(peer_addr(i));
  });
}

// Puts the peer count first, then the records back to back with no length between them, so a
// reader finds the next record only by reading the one before to its end. Keys run from 1, so the
// peer at index i has test_key(i + 1).
std::vector<uint8_t> raw_lookup_answer(int peers, int relays_each, bool trailing) {
  std::vector<uint8_t> out = encode_message([&](auto& w) { w.uint(static_cast<uint64_t>(peers)); });
  for (int i = 0; i < peers; ++i) {
    const auto r = raw_record(static_cast<uint8_t>(i + 1), relays_each);
    out.insert(out.end(), r.begin(), r.end());
  }
  if (trailing) out.push_back(42);
  return out;
}

// Repeats the derivation by hand: the text is hashed to 32 bytes, one number is appended, and
// those 33 bytes are hashed again. Signatures and handshakes depend on these values, so a changed
// number would cut the node off from peers that use the old one.
TEST(Namespaces, DerivedFromTheTextAndTheList) {
  const char text[] = "corvane/dht";
  uint8_t base[32];
  // One less than sizeof, because the terminating zero is not part of the hashed text.
  crypto_generichash(base, 32, reinterpret_cast<const uint8_t*>(text), sizeof text - 1, nullptr, 0);
  auto ns_of = [&](uint8_t n) {
    uint8_t in[33];
    std::memcpy(in, base, 32);
    in[32] = n;
    return blake2b256(in, 33);
  };
  const DhtNamespaces ns = DhtNamespaces::derive();
  EXPECT_EQ(ns.announce, ns_of(4));
  EXPECT_EQ(ns.unannounce, ns_of(5));
  EXPECT_EQ(ns.mutable_put, ns_of(6));
  EXPECT_EQ(ns.peer_handshake, ns_of(0));
  EXPECT_EQ(ns.peer_holepunch, ns_of(1));
  EXPECT_NE(ns.announce, ns.unannounce);
}

TEST(PeerRecordCodec, OwnRecordIs33BytesAndRoundTrips) {
  PeerRecord p;
  p.public_key = test_key(7);
  const auto bytes = encode_peer_record(p);
  // 32 bytes of key and one byte for a relay count of 0.
  EXPECT_EQ(bytes.size(), 33u);
  PeerRecord back;
  ASSERT_TRUE(decode_peer_record(bytes.data(), bytes.size(), &back));
  EXPECT_EQ(back.public_key, p.public_key);
  EXPECT_EQ(back.relay_count, 0);
}

// Relays 8 to 11 are read and dropped rather than treated as an error. Inside a lookup answer the
// next record starts right after them, so they cannot simply be left unread.
TEST(PeerRecordCodec, KeepsEightRelaysAndStepsOverTheRest) {
  const auto bytes = raw_record(3, 12);
  PeerRecord back;
  ASSERT_TRUE(decode_peer_record(bytes.data(), bytes.size(), &back));
  EXPECT_EQ(back.relay_count, 8);
  EXPECT_EQ(back.relays[7], peer_addr(7));
}

TEST(PeerRecordCodec, CutInputFails) {
  const auto bytes = raw_record(3, 2);
  // Lengths 0 and 31 cut the key, 32 leaves the key whole but no relay count, and the last one
  // cuts the second relay's address.
  for (size_t len : {size_t{0}, size_t{31}, size_t{32}, bytes.size() - 1}) {
    PeerRecord back;
    EXPECT_FALSE(decode_peer_record(bytes.data(), len, &back)) << len;
  }
}

// Peers 17 to 20 do not fit but must still be read through, or the trailing number would be taken
// from the middle of a record.
TEST(LookupAnswerCodec, KeepsSixteenPeersAndReadsTheTrailingNumber) {
  const auto bytes = raw_lookup_answer(20, 2, true);
  LookupAnswer a;
  ASSERT_TRUE(decode_lookup_answer(bytes.data(), bytes.size(), &a));
  EXPECT_EQ(a.peer_count, 16);
  EXPECT_EQ(a.peers[15].public_key, test_key(16));
  EXPECT_TRUE(a.has_trailing);
  EXPECT_EQ(a.trailing, 42u);
}

TEST(LookupAnswerCodec, ACutAnswerKeepsThePeersReadBeforeTheCut) {
  const auto bytes = raw_lookup_answer(4, 1, false);
  LookupAnswer a;
  // Three bytes less cut into the fourth record. The result is false, but the three whole records
  // before it stay usable.
  EXPECT_FALSE(decode_lookup_answer(bytes.data(), bytes.size() - 3, &a));
  EXPECT_EQ(a.peer_count, 3);
  // A count far beyond the bytes stops at the end of the input.
  const std::vector<uint8_t> huge = {0xFE, 0xFF, 0xFF, 0xFF, 0x7F, 1, 2, 3};
  // The same answer object is used again, so the count going from 3 to 0 also shows that the
  // decoder clears what an earlier call left.
  EXPECT_FALSE(decode_lookup_answer(huge.data(), huge.size(), &a));
  EXPECT_EQ(a.peer_count, 0);
}

// Three different keys, so that parts passed in the wrong order would not verify.
struct AnnounceParts {
  Key32 target = test_key(0x11);
  Key32 node_id = test_key(0x22);
  Key32 token = test_key(0x33);
};

// The signature covers the namespace, the target, the node and its token. An announcement made for
// one node therefore cannot be replayed to another, nor an announce be passed off as an
// unannounce.
TEST(AnnouncementCodec, SignedForOneNodeAndVerifiedOnlyWithEveryPartIntact) {
  const DhtNamespaces ns = DhtNamespaces::derive();
  const Ed25519KeyPair keys = test_keys(9);
  const AnnounceParts p;
  const auto bytes = make_announcement(ns.announce, p.target, p.node_id, p.token, keys);
  Announcement a;
  ASSERT_TRUE(decode_announcement(bytes.data(), bytes.size(), &a));
  EXPECT_EQ(a.flags, 5u);
  // The signer's own record without relays: 32 bytes of key and a count of 0.
  EXPECT_EQ(a.peer_len, 33u);
  EXPECT_EQ(a.peer.public_key, key_from(keys.public_key));
  EXPECT_TRUE(verify_announcement(ns.announce, p.target, p.node_id, p.token, a, bytes.data(), bytes.size()));
  // Another namespace, target, node or token: a signature for something else.
  EXPECT_FALSE(verify_announcement(ns.unannounce, p.target, p.node_id, p.token, a, bytes.data(), bytes.size()));
  EXPECT_FALSE(verify_announcement(ns.announce, test_key(1), p.node_id, p.token, a, bytes.data(), bytes.size()));
  EXPECT_FALSE(verify_announcement(ns.announce, p.target, test_key(1), p.token, a, bytes.data(), bytes.size()));
  EXPECT_FALSE(verify_announcement(ns.announce, p.target, p.node_id, test_key(1), a, bytes.data(), bytes.size()));
  // The encoded bytes passed below are unchanged, so the failure shows that the signature is taken
  // from the decoded struct.
  Announcement bad = a;
  bad.signature[5] ^= 1;
  EXPECT_FALSE(verify_announcement(ns.announce, p.target, p.node_id, p.token, bad, bytes.data(), bytes.size()));
}

TEST(AnnouncementCodec, AllFieldsRoundTripAndCutFieldsFail) {
  Announcement a;
  // Sets the four low bits, one for each optional part filled in below: the peer, the refresh key,
  // the signature and the number.
  a.flags = 15;
  a.peer.public_key = test_key(4);
  a.peer.relays[0] = peer_addr(1);
  a.peer.relay_count = 1;
  a.refresh = test_key(5);
  a.signature[0] = 9;
  a.number = 1000;
  const auto bytes = encode_announcement(a);
  Announcement back;
  ASSERT_TRUE(decode_announcement(bytes.data(), bytes.size(), &back));
  EXPECT_EQ(back.peer.relay_count, 1);
  EXPECT_EQ(back.refresh, a.refresh);
  EXPECT_EQ(back.signature[0], 9);
  EXPECT_EQ(back.number, 1000u);
  // The flags still promise every part, so a missing end is an error and not an absent field.
  EXPECT_FALSE(decode_announcement(bytes.data(), bytes.size() - 3, &back));
  Announcement unsigned_one;
  // An announcement without a signature is well formed and decodes. Refusing it is left to the
  // verify step, so a caller must not take a successful decode as proof of anything.
  unsigned_one.flags = 1;
  const auto u = encode_announcement(unsigned_one);
  ASSERT_TRUE(decode_announcement(u.data(), u.size(), &back));
  EXPECT_FALSE(verify_announcement(DhtNamespaces::derive().announce, test_key(0), test_key(0), test_key(0), back,
                                   u.data(), u.size()));
}

TEST(HandshakeMessageCodec, RoundTripsEveryModeAndAddress) {
  for (auto mode :
       {HandshakeMode::kFromClient, HandshakeMode::kFromServer, HandshakeMode::kFromRelay, HandshakeMode::kReply}) {
    HandshakeMessage m;
    // The mode is kept as a plain number on the wire, and is() compares it with the enum.
    m.mode = static_cast<uint64_t>(mode);
    m.noise = {1, 2, 3};
    // The modes differ in which addresses they carry: none from the client, the peer's alone from
    // the server or the relay, and both in the reply.
    m.has_peer_address = mode != HandshakeMode::kFromClient;
    m.peer_address = peer_addr(3);
    m.has_relay_address = mode == HandshakeMode::kReply;
    m.relay_address = peer_addr(4);
    const auto bytes = encode_handshake_message(m);
    HandshakeMessage back;
    ASSERT_TRUE(decode_handshake_message(bytes.data(), bytes.size(), &back)) << to_string(mode);
    EXPECT_TRUE(back.is(mode));
    EXPECT_EQ(back.noise, m.noise);
    EXPECT_EQ(back.has_peer_address, m.has_peer_address);
    if (m.has_peer_address) {
      EXPECT_EQ(back.peer_address, m.peer_address);
    }
    EXPECT_EQ(back.has_relay_address, m.has_relay_address);
    if (m.has_peer_address) {
      EXPECT_FALSE(decode_handshake_message(bytes.data(), bytes.size() - 1, &back));
    }
  }
}

// The seq is signed together with the value, so an old value cannot be presented under a higher
// seq.
TEST(MutableRecordCodec, RoundTripsAndSignaturesBindSeqAndValue) {
  const Key32 ns = DhtNamespaces::derive().mutable_put;
  const Ed25519KeyPair keys = test_keys(3);
  const Key32 pk = key_from(keys.public_key);
  const std::vector<uint8_t> value = {'h', 'i'};
  uint8_t sig[64];
  sign_mutable(ns, 7, value.data(), value.size(), keys, sig);
  EXPECT_TRUE(verify_mutable(ns, pk, 7, value.data(), value.size(), sig));
  EXPECT_FALSE(verify_mutable(ns, pk, 8, value.data(), value.size(), sig));
  // Length 1 turns "hi" into "h", which the signature does not cover.
  EXPECT_FALSE(verify_mutable(ns, pk, 7, value.data(), 1, sig));

  const auto put = encode_mutable_put(pk, 7, value.data(), value.size(), sig);
  MutablePutValue v;
  ASSERT_TRUE(decode_mutable_put(put.data(), put.size(), &v));
  EXPECT_EQ(v.public_key, pk);
  EXPECT_EQ(v.record.seq, 7u);
  EXPECT_EQ(v.record.value, value);
  MutablePutValue cut;
  EXPECT_FALSE(decode_mutable_put(put.data(), put.size() - 1, &cut));  // the signature must be complete
  // 31 bytes do not even hold the whole public key.
  EXPECT_FALSE(decode_mutable_put(put.data(), 31, &cut));

  // The answer to a get leaves out the public key, which the asker already has; it carries the
  // seq, the value and the signature.
  const auto answer = encode_mutable_get_answer(v.record);
  MutableRecord r;
  ASSERT_TRUE(decode_mutable_get_answer(answer.data(), answer.size(), &r));
  EXPECT_EQ(r.seq, 7u);
  EXPECT_EQ(0, std::memcmp(r.signature, sig, 64));
  EXPECT_FALSE(decode_mutable_get_answer(answer.data(), answer.size() - 1, &r));

  const auto min = encode_mutable_get_request(300);
  EXPECT_EQ(decode_mutable_get_request(min.data(), min.size()), 300u);
  // A request without a value counts as minimum seq 0.
  EXPECT_EQ(decode_mutable_get_request(nullptr, 0), 0u);
}

TEST(HolepunchMessageCodec, RoundTripsWithAndWithoutPeerAddress) {
  HolepunchMessage m;
  m.mode = 2;
  // 513 is 2 * 256 + 1, so swapped bytes would read as 258 and be noticed.
  m.id = 513;
  m.payload.assign(60, 0xAB);
  auto bytes = encode_holepunch_message(m);
  HolepunchMessage back;
  ASSERT_TRUE(decode_holepunch_message(bytes.data(), bytes.size(), &back));
  EXPECT_FALSE(back.has_peer_address());
  EXPECT_EQ(back.id, 513u);
  EXPECT_EQ(back.payload, m.payload);
  // The flag decides whether the address is written and whether has_peer_address() is true;
  // setting peer_address alone would not send it.
  m.flags = holepunch_flags::kPeerAddress;
  m.peer_address = peer_addr(9);
  bytes = encode_holepunch_message(m);
  ASSERT_TRUE(decode_holepunch_message(bytes.data(), bytes.size(), &back));
  EXPECT_EQ(back.peer_address, peer_addr(9));
  EXPECT_FALSE(decode_holepunch_message(bytes.data(), bytes.size() - 2, &back));
}

}  // namespace
}  // namespace corvane::test
