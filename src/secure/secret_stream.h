#pragma once

// SecretStream: the XChaCha20-Poly1305 secret stream of one encrypted connection, without any I/O.
// The owner frames and sends what it builds and hands it each received frame body.
//
//   1. init_push(send key, handshake hash, role) -> this side's 56-byte header frame body:
//      the local stream id (32) followed by the push header (24).
//   2. accept_header(peer's body, receive key, handshake hash, role): refuses bodies shorter than
//      56 bytes and stream ids made for the wrong role, else sets up the pull side.
//   3. encrypt / decrypt once ready() (both sides set up).
//
// Every encrypted message is 17 bytes longer than its plaintext (tag 0, no additional data). A
// frame that does not decrypt leaves the pull state as it was, so the stream goes on with the next
// good frame. All state is wiped on destruction.

#include <sodium.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "encoding/records.h"

namespace corvane {

// The id one side sends for its role: BLAKE2b-256 keyed with the 64-byte handshake hash over
// BLAKE2b-256(ns || role byte), ns = BLAKE2b-256("corvane/secret-stream"), role 0 for the initiator.
Key32 stream_id(const uint8_t handshake_hash[64], bool initiator);

enum class HeaderResult {
  kAccepted,
  kTooShort,         // fewer than 56 bytes; logged under verbose logging
  kWrongStreamId,    // not the id of the peer's role for this handshake
  kAlreadyAccepted,  // the pull side is set up already; the body is ignored
  kInitFailed,       // libsodium refused the header
};
const char* to_string(HeaderResult r);

enum class DecryptResult {
  kOk,
  kNotReady,  // no pull state yet
  kTooShort,  // 16 bytes or less
  kFailed,    // did not authenticate
};
const char* to_string(DecryptResult r);

class SecretStream {
 public:
  static constexpr size_t kStreamIdSize = 32;
  static constexpr size_t kHeaderSize = crypto_secretstream_xchacha20poly1305_HEADERBYTES;  // 24
  static constexpr size_t kHeaderFrameSize = kStreamIdSize + kHeaderSize;                   // 56
  static constexpr size_t kOverhead = crypto_secretstream_xchacha20poly1305_ABYTES;         // 17
  static constexpr size_t kMinCiphertext = 17;       // a body of 16 bytes or less is dropped
  static constexpr size_t kLengthPrefixSize = 3;     // the stream framing's uint24
  static constexpr size_t kMaxFrameBody = 0xFFFFFF;  // what a uint24 length can carry

  using HeaderFrame = std::array<uint8_t, kHeaderFrameSize>;

  SecretStream() = default;
  SecretStream(const SecretStream&) = delete;
  SecretStream& operator=(const SecretStream&) = delete;
  ~SecretStream();

  // Sets up the push side and fills `out` with this side's header frame body. False if the push
  // side was set up already (the header must go out once).
  bool init_push(const uint8_t send_key[32], const uint8_t handshake_hash[64], bool initiator, HeaderFrame* out);

  // `initiator` is this side's role; the body must carry the id of the other role.
  HeaderResult accept_header(const uint8_t* body, size_t len, const uint8_t receive_key[32],
                             const uint8_t handshake_hash[64], bool initiator);

  bool push_ready() const { return push_ready_; }
  bool pull_ready() const { return pull_ready_; }
  bool ready() const { return push_ready_ && pull_ready_; }
  // The push header made by init_push.
  const uint8_t* header() const { return header_; }

  static size_t encrypted_size(size_t plain_len) { return plain_len + kOverhead; }

  // Encrypts into `out`, which has room for encrypted_size(len) bytes. False (nothing written)
  // before ready(): nothing leaves encrypted until both headers are done.
  bool encrypt(const uint8_t* plain, size_t len, uint8_t* out);
  // One allocation holding the whole outgoing frame: the 3-byte little-endian length, then the
  // ciphertext. Empty before ready() or when the ciphertext would not fit a uint24 length.
  std::vector<uint8_t> encrypt_frame(const uint8_t* plain, size_t len);

  // Decrypts into `out` (room for len - 17 bytes); *out_len gets the plaintext size.
  DecryptResult decrypt(const uint8_t* body, size_t len, uint8_t* out, size_t* out_len);
  // Same into a vector, reusing its capacity; left empty unless the result is kOk.
  DecryptResult decrypt(const uint8_t* body, size_t len, std::vector<uint8_t>* out);

 private:
  crypto_secretstream_xchacha20poly1305_state push_{};
  crypto_secretstream_xchacha20poly1305_state pull_{};
  uint8_t header_[kHeaderSize] = {};
  bool push_ready_ = false;
  bool pull_ready_ = false;
};

}  // namespace corvane
