/*
 * Exercises the two-message handshake in which the initiator already holds the responder's static
 * key, so its first message can carry its own encrypted static key and a payload. Both ends are
 * initialised with a prologue, then message 1 goes from client to server and, where needed,
 * message 2 comes back. The server finishes when it writes its reply and the client when it reads
 * it. Several tests change one input, such as the pinned key, the prologue or a single byte, and
 * check that the reading end fails.
 */
#include "secure/noise_ik.h"

#include <gtest/gtest.h>

#include <vector>

#include "common/hex.h"

namespace corvane {
namespace {

using Bytes = std::vector<uint8_t>;

std::string hex32(const uint8_t* p) { return to_hex(p, 32); }

// The 14 listed characters leave the other 18 bytes zero; init gets only a pointer, so no length
// marks where the text ends.
const uint8_t kPrologue[32] = {'p', 'e', 'e', 'r', '-', 'h', 'a', 'n', 'd', 's', 'h', 'a', 'k', 'e'};

struct IKPair {
  Ed25519KeyPair client_keys = NoiseIK::generate_keypair();
  Ed25519KeyPair server_keys = NoiseIK::generate_keypair();
  NoiseIK client, server;

  IKPair() {
    client.init(true, client_keys, kPrologue, server_keys.public_key);
    server.init(false, server_keys, kPrologue);
  }
};

TEST(NoiseIK, BothSidesAgreeOnKeysHashAndClientKey) {
  IKPair p;
  const Bytes hello = {1, 2, 3, 4, 5}, reply = {9, 8};
  const Bytes m1 = p.client.write_message(hello);
  // 32 for the ephemeral key, 48 for the encrypted static key and its tag, then the payload and
  // its 16-byte tag: 32 + 48 + 5 + 16 = 101. The reply carries no static key, so it is 32 + 2 + 16
  // = 50.
  EXPECT_EQ(m1.size(), 32u + 48 + hello.size() + 16);
  EXPECT_EQ(p.server.read_message(m1), hello);
  EXPECT_EQ(hex32(p.server.remote_static()), hex32(p.client_keys.public_key));
  const Bytes m2 = p.server.write_message(reply);
  EXPECT_EQ(m2.size(), 32u + reply.size() + 16);
  EXPECT_TRUE(p.server.complete()) << "the responder completes on writing its reply";
  EXPECT_EQ(p.client.read_message(m2), reply);
  ASSERT_TRUE(p.client.complete());
  EXPECT_EQ(hex32(p.client.send_key()), hex32(p.server.receive_key()));
  EXPECT_EQ(hex32(p.client.receive_key()), hex32(p.server.send_key()));
  EXPECT_EQ(to_hex(p.client.handshake_hash(), 64), to_hex(p.server.handshake_hash(), 64));
}

TEST(NoiseIK, WrongServerKeyMakesMessage1Unreadable) {
  IKPair p;
  const Ed25519KeyPair other = NoiseIK::generate_keypair();
  NoiseIK client;
  client.init(true, p.client_keys, kPrologue, other.public_key);
  const Bytes m1 = client.write_message(Bytes{7});
  // The initiator cannot tell that it holds the wrong key; the mismatch appears only when the
  // server decrypts.
  ASSERT_FALSE(m1.empty());
  EXPECT_TRUE(p.server.read_message(m1).empty());
  EXPECT_TRUE(p.server.failed());
  EXPECT_TRUE(p.server.write_message(Bytes{1}).empty());
}

TEST(NoiseIK, Message2ReadsOnlyForTheInitiatorOfMessage1) {
  IKPair p;
  NoiseIK bystander;
  bystander.init(true, NoiseIK::generate_keypair(), kPrologue, p.server_keys.public_key);
  // The bystander has to write its own message 1 first, otherwise its read would be refused as out
  // of turn and would not reach the failed state.
  bystander.write_message(Bytes{1});
  p.server.read_message(p.client.write_message(Bytes{1}));
  const Bytes m2 = p.server.write_message(Bytes{2});
  EXPECT_TRUE(bystander.read_message(m2).empty());
  EXPECT_TRUE(bystander.failed());
  EXPECT_EQ(p.client.read_message(m2), Bytes{2});
}

TEST(NoiseIK, FreshEphemeralKeysGiveDifferentKeysEachTime) {
  const Ed25519KeyPair ck = NoiseIK::generate_keypair(), sk = NoiseIK::generate_keypair();
  std::string hashes[2];
  for (auto& h : hashes) {
    NoiseIK c, s;
    c.init(true, ck, kPrologue, sk.public_key);
    s.init(false, sk, kPrologue);
    s.read_message(c.write_message(Bytes{1}));
    c.read_message(s.write_message(Bytes{2}));
    ASSERT_TRUE(c.complete());
    h = to_hex(c.handshake_hash(), 64) + hex32(c.send_key());
  }
  EXPECT_NE(hashes[0], hashes[1]);
}

TEST(NoiseIK, AnyFlippedByteFailsTheReader) {
  IKPair ref;
  // This pair only supplies the length, 32 + 48 + 1 + 16 = 97. Each round then builds a new pair,
  // because a failed handshake cannot go on.
  const size_t m1_size = ref.client.write_message(Bytes{1}).size();
  for (size_t at = 0; at < m1_size; ++at) {
    IKPair p;
    Bytes m1 = p.client.write_message(Bytes{1});
    m1[at] ^= 0x04;
    p.server.read_message(m1);
    EXPECT_TRUE(p.server.failed()) << "message 1 byte " << at;
  }
  for (size_t at = 0; at < 32 + 1 + 16; ++at) {
    IKPair p;
    p.server.read_message(p.client.write_message(Bytes{1}));
    Bytes m2 = p.server.write_message(Bytes{2});
    m2[at] ^= 0x04;
    p.client.read_message(m2);
    EXPECT_TRUE(p.client.failed()) << "message 2 byte " << at;
    EXPECT_FALSE(p.client.complete()) << "message 2 byte " << at;
  }
}

TEST(NoiseIK, ProloguesMustMatch) {
  const Ed25519KeyPair ck = NoiseIK::generate_keypair(), sk = NoiseIK::generate_keypair();
  struct Case {
    const uint8_t* client_prologue;
    const uint8_t* server_prologue;
    bool reads;
  };
  uint8_t other[32] = {1};
  // The prologue is not sent but mixed into the transcript hash, so a mismatch shows up when the
  // server authenticates message 1. Two null prologues match each other, while null against
  // kPrologue does not.
  const Case cases[] = {
      {kPrologue, kPrologue, true}, {nullptr, nullptr, true}, {kPrologue, nullptr, false}, {kPrologue, other, false}};
  for (const Case& c : cases) {
    NoiseIK client, server;
    client.init(true, ck, c.client_prologue, sk.public_key);
    server.init(false, sk, c.server_prologue);
    server.read_message(client.write_message(Bytes{3}));
    EXPECT_EQ(server.failed(), !c.reads);
  }
}

TEST(NoiseIK, InitiatorWithoutServerKeyWritesNothing) {
  NoiseIK client;
  client.init(true, NoiseIK::generate_keypair(), kPrologue, nullptr);
  EXPECT_TRUE(client.write_message(Bytes{1}).empty());
  EXPECT_TRUE(client.failed());
}

TEST(NoiseIK, InvalidEphemeralPointFailsTheResponder) {
  IKPair p;
  Bytes m1 = p.client.write_message(Bytes{1});
  std::fill(m1.begin(), m1.begin() + 32, 0);  // not a point of the main subgroup
  EXPECT_TRUE(p.server.read_message(m1).empty());
  EXPECT_TRUE(p.server.failed());
}

TEST(NoiseIK, CallsOutOfTurnProduceNothing) {
  IKPair p;
  EXPECT_TRUE(p.server.write_message(Bytes{1}).empty());
  // 64 bytes would be long enough for a reply with a 16-byte payload (32 + 16 + 16), so it is the
  // turn that refuses it.
  EXPECT_TRUE(p.client.read_message(Bytes(64, 0)).empty());
  EXPECT_EQ(p.client.status(), NoiseStatus::kInProgress);
  EXPECT_EQ(p.server.status(), NoiseStatus::kInProgress);
}

}  // namespace
}  // namespace corvane
