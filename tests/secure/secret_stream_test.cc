/*
 * Checks the encrypted stream that takes over after a handshake, between two ends held in memory.
 * Each end first calls init_push, which yields a 56-byte header of stream id and push header, then
 * gives the peer's header to accept_header; encryption and decryption work only after both. One
 * end's send key is the other's receive key, while the shared handshake hash ties both ids to one
 * connection. Later frames carry a three-byte length and a body 17 bytes longer than the message,
 * and are decrypted in the order they were encrypted.
 */
#include "secure/secret_stream.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/log.h"
#include "secure/noise_handshake.h"

namespace corvane {
namespace {

using Bytes = std::vector<uint8_t>;

// Two ends of one connection with the keys a handshake would have given them.
struct StreamPair {
  uint8_t init_send[32], resp_send[32], hash[64];
  SecretStream initiator, responder;
  SecretStream::HeaderFrame init_header{}, resp_header{};

  StreamPair() {
    randombytes_buf(init_send, 32);
    randombytes_buf(resp_send, 32);
    randombytes_buf(hash, 64);
    // The two ends pass opposite role flags with the same hash, so their stream ids differ.
    initiator.init_push(init_send, hash, true, &init_header);
    responder.init_push(resp_send, hash, false, &resp_header);
  }

  void exchange_headers() {
    // Each end passes the key the peer sends with and its own role; the id it looks for is that of
    // the opposite role. ASSERT needs a void function and leaves only this helper when it fails.
    ASSERT_EQ(initiator.accept_header(resp_header.data(), resp_header.size(), resp_send, hash, true),
              HeaderResult::kAccepted);
    ASSERT_EQ(responder.accept_header(init_header.data(), init_header.size(), init_send, hash, false),
              HeaderResult::kAccepted);
  }
};

Bytes body_of(const Bytes& frame) { return Bytes(frame.begin() + SecretStream::kLengthPrefixSize, frame.end()); }

// Captures log lines with verbose logging on for the life of the object.
struct LogCapture {
  std::vector<std::string> lines;
  LogCapture() {
    log::set_switches_for_test(true, false, false);
    // The sink holds this object's address, so the object must stay in place while it is
    // installed, and the destructor has to remove the sink before lines goes away.
    log::set_sink([this](const std::string& l) { lines.push_back(l); });
  }
  ~LogCapture() {
    log::set_sink({});
    log::set_switches_for_test(false, false, false);
  }
};

TEST(StreamId, FollowsTheNamespaceRoleAndKeyedHash) {
  uint8_t hash[64];
  randombytes_buf(hash, sizeof hash);
  // Room for the 32-byte namespace hash and one role byte, 0 for the initiator and 1 for the
  // responder.
  uint8_t ns_role[33];
  const char text[] = "corvane/secret-stream";
  // sizeof text - 1 leaves out the terminating zero, so 21 bytes are hashed.
  crypto_generichash(ns_role, 32, reinterpret_cast<const uint8_t*>(text), sizeof text - 1, nullptr, 0);
  for (uint8_t role = 0; role < 2; ++role) {
    ns_role[32] = role;
    uint8_t r[32], id[32];
    crypto_generichash(r, 32, ns_role, 33, nullptr, 0);
    // Here the role hash is the message and the 64-byte handshake hash is the key; swapping them
    // would give a different id.
    crypto_generichash(id, 32, r, 32, hash, 64);
    const Key32 got = stream_id(hash, role == 0);
    EXPECT_EQ(0, std::memcmp(got.data(), id, 32)) << "role " << int(role);
  }
  EXPECT_NE(stream_id(hash, true), stream_id(hash, false));
}

TEST(SecretStream, HeaderFrameIsLocalIdThenPushHeader) {
  StreamPair p;
  EXPECT_TRUE(p.initiator.push_ready());
  EXPECT_FALSE(p.initiator.pull_ready());
  const Key32 id = stream_id(p.hash, true);
  EXPECT_EQ(0, std::memcmp(p.init_header.data(), id.data(), 32));
  EXPECT_EQ(0, std::memcmp(p.init_header.data() + 32, p.initiator.header(), 24));
  SecretStream::HeaderFrame again{};
  EXPECT_FALSE(p.initiator.init_push(p.init_send, p.hash, true, &again)) << "the header goes out once";
}

TEST(SecretStream, A55ByteHeaderIsRefusedAndA56ByteOneAccepted) {
  StreamPair p;
  {
    LogCapture log;
    // One byte short of 32 + 24 = 56. The refusal must leave the pull side unset, so that the full
    // header is still accepted afterwards.
    EXPECT_EQ(p.initiator.accept_header(p.resp_header.data(), 55, p.resp_send, p.hash, true), HeaderResult::kTooShort);
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0], "[UdxTransport] noise_header: REJECT — too short (55 < 56)\n");
  }
  EXPECT_FALSE(p.initiator.pull_ready());
  EXPECT_EQ(p.initiator.accept_header(p.resp_header.data(), 56, p.resp_send, p.hash, true), HeaderResult::kAccepted);
  EXPECT_TRUE(p.initiator.ready());
  EXPECT_EQ(p.initiator.accept_header(p.resp_header.data(), 56, p.resp_send, p.hash, true),
            HeaderResult::kAlreadyAccepted);
}

TEST(SecretStream, AHeaderWithTheWrongRoleIdIsRefused) {
  StreamPair p;
  // A responder that wrongly sends the initiator's id, as an echo of the initiator's own header would.
  SecretStream confused;
  SecretStream::HeaderFrame wrong{};
  // Key and hash are the right ones, so only the role in the id can cause the refusal.
  confused.init_push(p.resp_send, p.hash, true, &wrong);
  EXPECT_EQ(p.initiator.accept_header(wrong.data(), wrong.size(), p.resp_send, p.hash, true),
            HeaderResult::kWrongStreamId);
  EXPECT_EQ(p.initiator.accept_header(p.init_header.data(), 56, p.resp_send, p.hash, true),
            HeaderResult::kWrongStreamId);
  EXPECT_FALSE(p.initiator.pull_ready());

  uint8_t other_hash[64];
  std::memcpy(other_hash, p.hash, 64);
  other_hash[63] ^= 1;
  EXPECT_EQ(p.initiator.accept_header(p.resp_header.data(), 56, p.resp_send, other_hash, true),
            HeaderResult::kWrongStreamId)
      << "an id from another handshake";
  // The refusals above must leave no trace, or the genuine header could not be accepted here.
  EXPECT_EQ(p.initiator.accept_header(p.resp_header.data(), 56, p.resp_send, p.hash, true), HeaderResult::kAccepted);
}

TEST(SecretStream, NothingIsEncryptedBeforeBothHeadersAreDone) {
  SecretStream fresh;
  uint8_t out[64];
  const Bytes msg = {1, 2, 3};
  EXPECT_FALSE(fresh.encrypt(msg.data(), msg.size(), out));
  StreamPair p;
  EXPECT_FALSE(p.initiator.encrypt(msg.data(), msg.size(), out)) << "push side alone is not ready";
  EXPECT_TRUE(p.initiator.encrypt_frame(msg.data(), msg.size()).empty());
  Bytes plain;
  // 20 bytes is more than the 17 of overhead, so the answer depends on readiness and not on
  // length.
  EXPECT_EQ(p.responder.decrypt(out, 20, &plain), DecryptResult::kNotReady);
  p.exchange_headers();
  EXPECT_TRUE(p.initiator.encrypt(msg.data(), msg.size(), out));
}

TEST(SecretStream, FramesCarryALengthPrefixAnd17BytesOfOverhead) {
  StreamPair p;
  p.exchange_headers();
  for (size_t len : {0u, 1u, 300u, 70000u}) {
    Bytes msg(len);
    if (len) randombytes_buf(msg.data(), msg.size());
    const Bytes frame = p.initiator.encrypt_frame(msg.data(), msg.size());
    ASSERT_EQ(frame.size(), 3 + len + 17);
    // The prefix counts the body without itself, low byte first: for 300 bytes it is 317 = 0x013D,
    // stored as 3D 01 00.
    EXPECT_EQ(frame[0] | frame[1] << 8 | frame[2] << 16, static_cast<int>(len + 17));
    // Starts non-empty so that the zero-length message shows whether decrypt replaces old
    // contents.
    Bytes plain = {0xFF};
    ASSERT_EQ(p.responder.decrypt(frame.data() + 3, frame.size() - 3, &plain), DecryptResult::kOk) << len;
    EXPECT_EQ(plain, msg);
  }
  // And the other direction, through a caller's buffer.
  const Bytes reply = {9, 9};
  uint8_t buf[3 + 2 + 17];
  // encrypt writes only the body, 2 + 17 = 19 bytes; the three bytes in front are the caller's
  // room for a prefix.
  ASSERT_TRUE(p.responder.encrypt(reply.data(), reply.size(), buf + 3));
  uint8_t plain[2];
  size_t n = 0;
  EXPECT_EQ(p.initiator.decrypt(buf + 3, 19, plain, &n), DecryptResult::kOk);
  EXPECT_EQ(Bytes(plain, plain + n), reply);
}

TEST(SecretStream, AFrameMustFitItsThreeByteLength) {
  StreamPair p;
  p.exchange_headers();
  // Three bytes count up to 16777215, which leaves 16777215 - 17 = 16777198 bytes for the message.
  // One more would give a body of 0x1000000, whose low three bytes are all zero.
  const size_t largest = SecretStream::kMaxFrameBody - SecretStream::kOverhead;
  const Bytes big(largest + 1, 0x33);
  EXPECT_TRUE(p.initiator.encrypt_frame(big.data(), largest + 1).empty()) << "the length would wrap";
  const Bytes frame = p.initiator.encrypt_frame(big.data(), largest);
  ASSERT_EQ(frame.size(), 3 + SecretStream::kMaxFrameBody);
  EXPECT_EQ(frame[0] & frame[1] & frame[2], 0xFF);
}

TEST(SecretStream, AFlippedByteIsDroppedAndTheStreamGoesOn) {
  StreamPair p;
  p.exchange_headers();
  const Bytes m1 = {1, 2, 3, 4}, m2 = {5, 6};
  const Bytes f1 = body_of(p.initiator.encrypt_frame(m1.data(), m1.size()));
  const Bytes f2 = body_of(p.initiator.encrypt_frame(m2.data(), m2.size()));
  Bytes plain;
  // Tries all 4 + 17 = 21 body bytes. A failed decrypt must not advance the pull state, or the
  // intact f1 and then f2 could no longer be read.
  for (size_t at = 0; at < f1.size(); ++at) {
    Bytes bad = f1;
    bad[at] ^= 0x20;
    EXPECT_EQ(p.responder.decrypt(bad.data(), bad.size(), &plain), DecryptResult::kFailed) << "byte " << at;
    EXPECT_TRUE(plain.empty());
  }
  ASSERT_EQ(p.responder.decrypt(f1.data(), f1.size(), &plain), DecryptResult::kOk);
  EXPECT_EQ(plain, m1);
  ASSERT_EQ(p.responder.decrypt(f2.data(), f2.size(), &plain), DecryptResult::kOk);
  EXPECT_EQ(plain, m2);
}

TEST(SecretStream, BodiesOf16BytesOrLessAreDropped) {
  StreamPair p;
  p.exchange_headers();
  // Even an empty message has a 17-byte body, so 16 bytes cannot hold a real one.
  const Bytes junk(16, 0x42);
  Bytes plain;
  for (size_t len = 0; len <= 16; ++len) {
    EXPECT_EQ(p.responder.decrypt(junk.data(), len, &plain), DecryptResult::kTooShort) << len;
  }
  EXPECT_STREQ(to_string(DecryptResult::kTooShort), "too_short");
  EXPECT_STREQ(to_string(HeaderResult::kWrongStreamId), "wrong_stream_id");
}

TEST(SecretStream, RunsOnTheKeysOfAnXXHandshake) {
  NoiseHandshake c, s;
  c.init(true, NoiseHandshake::generate_keypair());
  s.init(false, NoiseHandshake::generate_keypair());
  s.read_message(c.write_message());
  c.read_message(s.write_message());
  s.read_message(c.write_message());
  ASSERT_TRUE(c.complete() && s.complete());

  SecretStream cs, ss;
  SecretStream::HeaderFrame ch{}, sh{};
  cs.init_push(c.send_key(), c.handshake_hash(), true, &ch);
  ss.init_push(s.send_key(), s.handshake_hash(), false, &sh);
  // Each side opens the peer's header with its own receive key, which equals the peer's send key
  // once the handshake is complete.
  ASSERT_EQ(cs.accept_header(sh.data(), sh.size(), c.receive_key(), c.handshake_hash(), true), HeaderResult::kAccepted);
  ASSERT_EQ(ss.accept_header(ch.data(), ch.size(), s.receive_key(), s.handshake_hash(), false),
            HeaderResult::kAccepted);
  const Bytes msg = {'h', 'i'};
  const Bytes frame = cs.encrypt_frame(msg.data(), msg.size());
  Bytes plain;
  ASSERT_EQ(ss.decrypt(frame.data() + 3, frame.size() - 3, &plain), DecryptResult::kOk);
  EXPECT_EQ(plain, msg);
}

}  // namespace
}  // namespace corvane
