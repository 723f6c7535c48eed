/*
 * Drives the client and server ends of a three-message handshake against each other in memory,
 * handing the bytes one side writes straight to the other side's reader. The messages must
 * alternate, client first, because each end tracks its own turn. Tests either let the pair helper
 * play the whole exchange or stop midway to shorten, alter or misplace a message. Keys, handshake
 * hash and learned static keys are compared once the last message has been read, when the two ends
 * must hold matching results.
 */
#include "secure/noise_handshake.h"

#include <gtest/gtest.h>

#include <vector>

#include "common/hex.h"

namespace corvane {
namespace {

using Bytes = std::vector<uint8_t>;

std::string hex32(const uint8_t* p) { return to_hex(p, 32); }

// A client and a server with fixed static keys; each test drives the three messages itself.
struct XXPair {
  X25519KeyPair client_keys = NoiseHandshake::generate_keypair();
  X25519KeyPair server_keys = NoiseHandshake::generate_keypair();
  NoiseHandshake client, server;

  explicit XXPair(const uint8_t* expected_server_key = nullptr) {
    client.init(true, client_keys, expected_server_key);
    server.init(false, server_keys);
  }

  // Runs the whole handshake with empty payloads; returns the three messages.
  std::vector<Bytes> run() {
    std::vector<Bytes> m(3);
    // Nothing is checked between steps: after a failure the later writes give empty messages,
    // which are still handed on, so callers must test the status themselves.
    m[0] = client.write_message();
    server.read_message(m[0]);
    m[1] = server.write_message();
    client.read_message(m[1]);
    m[2] = client.write_message();
    server.read_message(m[2]);
    return m;
  }
};

TEST(NoiseHandshake, BothSidesAgreeOnKeysHashAndStaticKeys) {
  XXPair p;
  const auto m = p.run();
  // Message 1 is a bare 32-byte ephemeral key. Message 2 has 32 bytes for the ephemeral key, 32 +
  // 16 for the encrypted static key and 16 for the tag of an empty payload, 96 in all. Message 3
  // has no ephemeral key, leaving 48 + 16 = 64.
  EXPECT_EQ(m[0].size(), 32u);
  EXPECT_EQ(m[1].size(), 96u);
  EXPECT_EQ(m[2].size(), 64u);
  ASSERT_EQ(p.client.status(), NoiseStatus::kComplete);
  ASSERT_EQ(p.server.status(), NoiseStatus::kComplete);
  EXPECT_EQ(p.client.message_index(), 3u);
  EXPECT_EQ(hex32(p.client.send_key()), hex32(p.server.receive_key()));
  EXPECT_EQ(hex32(p.client.receive_key()), hex32(p.server.send_key()));
  EXPECT_NE(hex32(p.client.send_key()), hex32(p.client.receive_key()));
  EXPECT_EQ(to_hex(p.client.handshake_hash(), 64), to_hex(p.server.handshake_hash(), 64));
  EXPECT_EQ(hex32(p.client.remote_static()), hex32(p.server_keys.public_key));
  EXPECT_EQ(hex32(p.server.remote_static()), hex32(p.client_keys.public_key));
}

TEST(NoiseHandshake, PayloadsTravelInEveryMessage) {
  XXPair p;
  const Bytes a = {1, 2, 3}, b = {4, 5}, c = {6};
  EXPECT_EQ(p.server.read_message(p.client.write_message(a)), a);
  EXPECT_EQ(p.client.read_message(p.server.write_message(b)), b);
  EXPECT_EQ(p.server.read_message(p.client.write_message(c)), c);
  EXPECT_TRUE(p.server.complete());
}

TEST(NoiseHandshake, FreshEphemeralKeysGiveDifferentKeysEachTime) {
  const X25519KeyPair ck = NoiseHandshake::generate_keypair(), sk = NoiseHandshake::generate_keypair();
  std::string first_key, first_hash;
  for (int i = 0; i < 2; ++i) {
    XXPair p;
    p.client_keys = ck;
    p.server_keys = sk;
    // The constructor has already initialised both ends with its own random keys, so they are
    // initialised again to give both rounds the same static keys and leave the ephemeral keys as
    // the only difference.
    p.client.init(true, ck);
    p.server.init(false, sk);
    p.run();
    ASSERT_TRUE(p.client.complete());
    if (i == 0) {
      first_key = hex32(p.client.send_key());
      first_hash = to_hex(p.client.handshake_hash(), 64);
    } else {
      EXPECT_NE(hex32(p.client.send_key()), first_key);
      EXPECT_NE(to_hex(p.client.handshake_hash(), 64), first_hash);
    }
  }
}

TEST(NoiseHandshake, Message2OneByteShortFailsOnTheInitiator) {
  XXPair p;
  p.server.read_message(p.client.write_message());
  Bytes m2 = p.server.write_message();
  m2.pop_back();
  ASSERT_EQ(m2.size(), 95u);
  EXPECT_TRUE(p.client.read_message(m2).empty());
  EXPECT_EQ(p.client.status(), NoiseStatus::kFailed);
  EXPECT_TRUE(p.client.write_message().empty()) << "a failed handshake sends no message 3";
  EXPECT_FALSE(p.client.complete());
}

TEST(NoiseHandshake, AnyFlippedByteOfMessage2FailsTheInitiator) {
  // The 96 positions cover the clear ephemeral key (0-31), the encrypted static key with its tag
  // (32-79) and the payload tag (80-95). A changed ephemeral key is caught too, as it alters the
  // hash that the tags authenticate.
  for (size_t at = 0; at < 96; ++at) {
    XXPair p;
    p.server.read_message(p.client.write_message());
    Bytes m2 = p.server.write_message();
    m2[at] ^= 0x01;
    p.client.read_message(m2);
    EXPECT_TRUE(p.client.failed()) << "byte " << at;
  }
}

TEST(NoiseHandshake, AnyFlippedByteOfMessage3FailsTheResponder) {
  for (size_t at = 0; at < 64; ++at) {
    XXPair p;
    p.server.read_message(p.client.write_message());
    p.client.read_message(p.server.write_message());
    Bytes m3 = p.client.write_message();
    m3[at] ^= 0x80;
    p.server.read_message(m3);
    EXPECT_TRUE(p.server.failed()) << "byte " << at;
    EXPECT_FALSE(p.server.complete()) << "byte " << at;
  }
}

TEST(NoiseHandshake, CallsOutOfTurnProduceNothingAndChangeNothing) {
  XXPair p;
  EXPECT_TRUE(p.server.write_message().empty());
  // 96 bytes is the right size for message 2, so the refusal comes from the turn and not from the
  // length.
  EXPECT_TRUE(p.client.read_message(Bytes(96, 0)).empty());
  EXPECT_EQ(p.server.message_index(), 0u);
  EXPECT_EQ(p.client.status(), NoiseStatus::kInProgress);
  p.run();
  ASSERT_TRUE(p.client.complete());
  const std::string key = hex32(p.client.send_key());
  EXPECT_TRUE(p.client.write_message().empty());
  EXPECT_TRUE(p.server.read_message(Bytes(64, 1)).empty());
  EXPECT_TRUE(p.server.complete());
  EXPECT_EQ(hex32(p.client.send_key()), key);
}

TEST(NoiseHandshake, ExpectedServerKeyMustBeTheOneProven) {
  const X25519KeyPair other = NoiseHandshake::generate_keypair();
  XXPair wrong(other.public_key);
  wrong.run();
  EXPECT_TRUE(wrong.client.failed());
  EXPECT_FALSE(wrong.server.complete()) << "no message 3 reaches the server";

  XXPair right;
  // The server key exists only once the pair is built, so the client is initialised a second time
  // to pin it.
  right.client.init(true, right.client_keys, right.server_keys.public_key);
  right.run();
  EXPECT_TRUE(right.client.complete());
  EXPECT_TRUE(right.server.complete());
}

TEST(NoiseHandshake, WipeClearsResultAndRole) {
  XXPair p;
  p.run();
  p.client.wipe();
  const Bytes zeros(32, 0);
  EXPECT_EQ(hex32(p.client.send_key()), to_hex(zeros));
  EXPECT_EQ(hex32(p.client.receive_key()), to_hex(zeros));
  EXPECT_EQ(p.client.status(), NoiseStatus::kInProgress);
  EXPECT_FALSE(p.client.initiator());
}

TEST(NoiseStatus, Names) {
  EXPECT_STREQ(to_string(NoiseStatus::kInProgress), "in_progress");
  EXPECT_STREQ(to_string(NoiseStatus::kComplete), "complete");
  EXPECT_STREQ(to_string(NoiseStatus::kFailed), "failed");
}

}  // namespace
}  // namespace corvane
