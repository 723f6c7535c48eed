#pragma once

// The control datagrams of the direct accept exchange: how a client that knows only a server's
// address becomes a peer of that server with a stream of its own.
//
//   client -> server  HELLO    0xC1  version u8, flags u8 (bit 0: encrypted), client stream id u32,
//                                    client peer id u32, nonce 8 bytes                  (19 bytes)
//   server -> client  WELCOME  0xC2  version u8, client stream id u32, server stream id u32,
//                                    nonce 8 bytes                                      (18 bytes)
//   server -> client  REFUSE   0xC3  version u8, reason u8, client stream id u32,
//                                    nonce 8 bytes                                      (15 bytes)
//
// Integers are little-endian. The client peer id is the id the client reports to its engine; the
// server numbers the client's peer by it. WELCOME and REFUSE echo the client stream id and the
// nonce, so a client takes only answers to its own attempt. Answers are never larger than a
// HELLO, so a spoofed HELLO cannot be used to amplify traffic towards a victim.
//
// The type bytes stay clear of the stream packets (0xFF), the DHT messages (0x03, 0x13) and the
// one-byte hole-punch probe (0x00). Longer datagrams decode too (later versions may append
// fields); shorter ones, or any other first byte, are not accept messages.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace corvane {

// Fixed by the exchange.
inline constexpr uint8_t kHelloType = 0xC1;
inline constexpr uint8_t kWelcomeType = 0xC2;
inline constexpr uint8_t kRefuseType = 0xC3;
inline constexpr uint8_t kAcceptVersion = 1;
inline constexpr size_t kAcceptNonceSize = 8;
inline constexpr size_t kHelloSize = 19;
inline constexpr size_t kWelcomeSize = 18;
inline constexpr size_t kRefuseSize = 15;
inline constexpr uint8_t kHelloFlagEncrypted = 0x01;

enum class RefuseReason : uint8_t {
  kRefusingNewConnections = 1,
  kIdInUse = 2,
  kBadVersion = 3,
  kBusy = 4,          // too many half-open accepts
  kModeMismatch = 5,  // plain client, encrypted server or the reverse
  kBadId = 6,         // the client's id is not one a client may have
};
const char* to_string(RefuseReason r);

struct AcceptNonce {
  uint8_t bytes[kAcceptNonceSize] = {};
  bool operator==(const AcceptNonce& o) const;
};

struct HelloMessage {
  uint8_t version = kAcceptVersion;
  bool encrypted = false;
  uint32_t client_stream_id = 0;
  uint32_t client_peer_id = 0;
  AcceptNonce nonce;
};

struct WelcomeMessage {
  uint8_t version = kAcceptVersion;
  uint32_t client_stream_id = 0;
  uint32_t server_stream_id = 0;
  AcceptNonce nonce;
};

struct RefuseMessage {
  uint8_t version = kAcceptVersion;
  RefuseReason reason = RefuseReason::kBusy;
  uint32_t client_stream_id = 0;
  AcceptNonce nonce;
};

inline bool is_accept_message(const uint8_t* data, size_t len) {
  return len > 0 && (data[0] == kHelloType || data[0] == kWelcomeType || data[0] == kRefuseType);
}

std::vector<uint8_t> encode_hello(const HelloMessage& m);
std::vector<uint8_t> encode_welcome(const WelcomeMessage& m);
std::vector<uint8_t> encode_refuse(const RefuseMessage& m);

// Each returns nothing unless the datagram starts with its type byte and is long enough.
std::optional<HelloMessage> decode_hello(const uint8_t* data, size_t len);
std::optional<WelcomeMessage> decode_welcome(const uint8_t* data, size_t len);
std::optional<RefuseMessage> decode_refuse(const uint8_t* data, size_t len);

}  // namespace corvane
