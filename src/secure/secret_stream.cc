/*
 * Encrypts and decrypts one connection's messages with two libsodium secretstream states, push for
 * sending and pull for receiving. init_push and accept_header each set up one of them, in either
 * order; encrypting waits for both, while decrypting needs only the pull side. Each state advances
 * with every message it handles, so frames must be decrypted in the order they were encrypted. The
 * stream id in front of each header ties it to one handshake and one role.
 */
#include "secure/secret_stream.h"

#include <cstring>

#include "common/log.h"

namespace corvane {
namespace {

constexpr char kNamespaceText[] = "corvane/secret-stream";

void blake2b_256(uint8_t out[32], const uint8_t* data, size_t len, const uint8_t* key = nullptr, size_t key_len = 0) {
  crypto_generichash(out, 32, data, len, key, key_len);
}

}  // namespace

Key32 stream_id(const uint8_t handshake_hash[64], bool initiator) {
  uint8_t ns_role[33];
  // sizeof counts the terminating NUL, so the - 1 keeps it out of the hash.
  blake2b_256(ns_role, reinterpret_cast<const uint8_t*>(kNamespaceText), sizeof kNamespaceText - 1);
  ns_role[32] = initiator ? 0 : 1;
  uint8_t role[32];
  blake2b_256(role, ns_role, sizeof ns_role);
  Key32 id;
  // Here the handshake hash is the key and the role digest is the data; 64 bytes is the longest
  // key BLAKE2b takes.
  blake2b_256(id.data(), role, sizeof role, handshake_hash, 64);
  return id;
}

const char* to_string(HeaderResult r) {
  switch (r) {
    case HeaderResult::kAccepted:
      return "accepted";
    case HeaderResult::kTooShort:
      return "too_short";
    case HeaderResult::kWrongStreamId:
      return "wrong_stream_id";
    case HeaderResult::kAlreadyAccepted:
      return "already_accepted";
    case HeaderResult::kInitFailed:
      return "init_failed";
  }
  // Reached only by a value outside the enum. Without a default label, compilers can warn when a
  // new enumerator has no case.
  return "unknown";
}

const char* to_string(DecryptResult r) {
  switch (r) {
    case DecryptResult::kOk:
      return "ok";
    case DecryptResult::kNotReady:
      return "not_ready";
    case DecryptResult::kTooShort:
      return "too_short";
    case DecryptResult::kFailed:
      return "failed";
  }
  return "unknown";
}

SecretStream::~SecretStream() {
  sodium_memzero(&push_, sizeof push_);
  sodium_memzero(&pull_, sizeof pull_);
  sodium_memzero(header_, sizeof header_);
}

bool SecretStream::init_push(const uint8_t send_key[32], const uint8_t handshake_hash[64], bool initiator,
                             HeaderFrame* out) {
  // A second run would replace the push state and header, and a peer that had accepted the first
  // header could no longer decrypt. `out` is left untouched.
  if (push_ready_) return false;
  crypto_secretstream_xchacha20poly1305_init_push(&push_, header_, send_key);
  push_ready_ = true;
  const Key32 id = stream_id(handshake_hash, initiator);
  std::memcpy(out->data(), id.data(), kStreamIdSize);
  std::memcpy(out->data() + kStreamIdSize, header_, kHeaderSize);
  return true;
}

HeaderResult SecretStream::accept_header(const uint8_t* body, size_t len, const uint8_t receive_key[32],
                                         const uint8_t handshake_hash[64], bool initiator) {
  // Setting up again would throw away the pull state's position in the stream.
  if (pull_ready_) return HeaderResult::kAlreadyAccepted;
  if (len < kHeaderFrameSize) {
    CVP_LOG("[UdxTransport] noise_header: REJECT — too short (%zu < %d)\n", len, static_cast<int>(kHeaderFrameSize));
    return HeaderResult::kTooShort;
  }
  // The role is flipped to get the peer's id, so this side's own header frame, if echoed back, is
  // refused.
  const Key32 expected = stream_id(handshake_hash, !initiator);
  if (sodium_memcmp(body, expected.data(), kStreamIdSize) != 0) return HeaderResult::kWrongStreamId;
  if (crypto_secretstream_xchacha20poly1305_init_pull(&pull_, body + kStreamIdSize, receive_key) != 0) {
    // pull_ready_ stays false, so a later header can still be accepted after this or either of the
    // refusals above.
    sodium_memzero(&pull_, sizeof pull_);
    return HeaderResult::kInitFailed;
  }
  pull_ready_ = true;
  return HeaderResult::kAccepted;
}

bool SecretStream::encrypt(const uint8_t* plain, size_t len, uint8_t* out) {
  if (!ready()) return false;
  // The null after `out` declines the ciphertext length, which is known to be len + 17.
  crypto_secretstream_xchacha20poly1305_push(&push_, out, nullptr, plain, len, nullptr, 0, 0);
  return true;
}

std::vector<uint8_t> SecretStream::encrypt_frame(const uint8_t* plain, size_t len) {
  // Subtracting on the constant side avoids overflow in len + 17; the largest plaintext accepted
  // is 16777215 - 17 = 16777198 bytes.
  if (!ready() || len > kMaxFrameBody - kOverhead) return {};
  const size_t body = encrypted_size(len);
  std::vector<uint8_t> frame(kLengthPrefixSize + body);
  // Low byte first: a 283-byte plaintext makes a body of 300 (0x12C), written as 2C 01 00.
  frame[0] = static_cast<uint8_t>(body);
  frame[1] = static_cast<uint8_t>(body >> 8);
  frame[2] = static_cast<uint8_t>(body >> 16);
  // The result needs no check, because ready() was tested above.
  encrypt(plain, len, frame.data() + kLengthPrefixSize);
  return frame;
}

DecryptResult SecretStream::decrypt(const uint8_t* body, size_t len, uint8_t* out, size_t* out_len) {
  *out_len = 0;
  if (!pull_ready_) return DecryptResult::kNotReady;
  // Exactly 17 bytes passes: that is an encrypted empty message.
  if (len < kMinCiphertext) return DecryptResult::kTooShort;
  unsigned long long mlen = 0;
  unsigned char tag = 0;  // not examined: every frame is tag 0 and a peer's other tags change nothing here
  if (crypto_secretstream_xchacha20poly1305_pull(&pull_, out, &mlen, &tag, body, len, nullptr, 0) != 0) {
    return DecryptResult::kFailed;
  }
  *out_len = static_cast<size_t>(mlen);
  return DecryptResult::kOk;
}

DecryptResult SecretStream::decrypt(const uint8_t* body, size_t len, std::vector<uint8_t>* out) {
  // One spare byte keeps the output pointer valid for an empty plaintext.
  out->resize(len >= kOverhead ? len - kOverhead + 1 : 1);
  size_t n = 0;
  const DecryptResult r = decrypt(body, len, out->data(), &n);
  // Drops the spare byte, and empties the vector on failure because n is then 0. A 20-byte body
  // gets 4 bytes of room and ends at 3.
  out->resize(n);
  return r;
}

}  // namespace corvane
