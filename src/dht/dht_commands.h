#pragma once

// The peer DHT's commands (the `command` of non-internal DhtRpc requests), the error codes of
// their answers and the five namespaces that key its signatures and handshakes.
//
// Namespaces: base = BLAKE2b-256("corvane/dht"); for each command number n in the list 4, 5, 6,
// 0, 1 the namespace is BLAKE2b-256(base || n): ANNOUNCE, UNANNOUNCE, MUTABLE_PUT, PEER_HANDSHAKE
// and PEER_HOLEPUNCH. Changing the text or the list changes every signature on the network.

#include <cstdint>

#include "encoding/records.h"

namespace corvane {

namespace dht_cmd {
// Fixed by the protocol.
constexpr uint32_t kPeerHandshake = 0;
constexpr uint32_t kPeerHolepunch = 1;
constexpr uint32_t kFindPeer = 2;
constexpr uint32_t kLookup = 3;
constexpr uint32_t kAnnounce = 4;
constexpr uint32_t kUnannounce = 5;
constexpr uint32_t kMutablePut = 6;
constexpr uint32_t kMutableGet = 7;
constexpr uint32_t kImmutablePut = 8;
constexpr uint32_t kImmutableGet = 9;
// Our own: pairing with a relay node (src/relay). Nodes without the service give it the general
// answer, which a client reads as "not a relay".
constexpr uint32_t kRelayConnect = 16;
}  // namespace dht_cmd

// Name of a command number for log lines ("PEER_HANDSHAKE", ...; "?" for others).
const char* dht_command_name(uint32_t command);

namespace dht_error {
// Fixed by the protocol.
constexpr uint32_t kOk = 0;
constexpr uint32_t kRefused = 1;        // missing target, malformed value, key/target mismatch
constexpr uint32_t kBadSignature = 16;  // or a sequence number reused with another value
constexpr uint32_t kSeqTooLow = 17;
}  // namespace dht_error

struct DhtNamespaces {
  Key32 announce{};
  Key32 unannounce{};
  Key32 mutable_put{};
  Key32 peer_handshake{};
  Key32 peer_holepunch{};

  static DhtNamespaces derive();
};

// BLAKE2b-256 of the bytes: targets of public keys, immutable keys.
Key32 blake2b256(const uint8_t* data, size_t len);
inline Key32 blake2b256(const Key32& k) { return blake2b256(k.data(), k.size()); }

}  // namespace corvane
