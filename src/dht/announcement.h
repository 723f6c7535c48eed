#pragma once

// The announcement, value of ANNOUNCE and UNANNOUNCE, and its signature.
//
//   flags uint (bit 0 peer, bit 1 refresh, bit 2 signature, bit 3 trailing number)
//   [peer record, bit 0] [refresh fixed32, bit 1] [signature fixed64, bit 2] [number uint, bit 3]
//
// The signature is Ed25519 over 64 bytes: the namespace (ANNOUNCE or UNANNOUNCE), then
// BLAKE2b-256(target || node id of the receiving node || token it gave || encoded peer record).
// A node sends flags 5: its own record without relays, and the signature.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "dht/peer_record.h"
#include "encoding/records.h"

namespace corvane {

namespace announce_flags {
constexpr uint64_t kPeer = 1u << 0;
constexpr uint64_t kRefresh = 1u << 1;
constexpr uint64_t kSignature = 1u << 2;
constexpr uint64_t kNumber = 1u << 3;
}  // namespace announce_flags

struct Announcement {
  uint64_t flags = 0;
  PeerRecord peer;
  Key32 refresh{};
  uint8_t signature[64] = {};
  uint64_t number = 0;
  // Where the encoded peer record sits in the decoded bytes: the signature covers those bytes.
  size_t peer_offset = 0;
  size_t peer_len = 0;

  bool has_peer() const { return flags & announce_flags::kPeer; }
  bool has_signature() const { return flags & announce_flags::kSignature; }
};

std::vector<uint8_t> encode_announcement(const Announcement& a);
// False when a field its flags announce does not read completely.
bool decode_announcement(const uint8_t* data, size_t len, Announcement* out);

// The 64 signed bytes.
void announcement_signable(const Key32& ns, const Key32& target, const Key32& node_id, const Key32& token,
                           const uint8_t* record, size_t record_len, uint8_t out[64]);

// Flags 5 with the key pair's own record, signed for one receiving node. The record carries no
// relays unless some are given (at most 8 are kept).
std::vector<uint8_t> make_announcement(const Key32& ns, const Key32& target, const Key32& node_id, const Key32& token,
                                       const Ed25519KeyPair& keys, const IPv4Address* relays = nullptr,
                                       int relay_count = 0);

// True when `a` (decoded from `raw`) carries a peer record and a signature by that record's key
// over the signable for this node.
bool verify_announcement(const Key32& ns, const Key32& target, const Key32& node_id, const Key32& token,
                         const Announcement& a, const uint8_t* raw, size_t raw_len);

}  // namespace corvane
