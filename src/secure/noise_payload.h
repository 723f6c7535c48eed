#pragma once

// The payload each side carries inside its Noise IK message: what the peer needs to reach it
// (addresses, NAT class, UDX stream) and whether it speaks the secret stream.
//
// Wire (compact encoding):
//   version uint (1) | flags uint | error uint | firewall uint
//   flags bit 0  holepunch:     id uint, relay count uint, count x 12 bytes (two addresses)
//   flags bit 1  IPv4 list:     count uint, count x 6-byte address
//   flags bit 2  IPv6 list:     count uint, count x 18 bytes
//   flags bit 3  udx:           version uint (1), flags uint (bit 0 reusable socket), id uint, seq uint
//   flags bit 4  secret stream: version uint (1)
//   flags bit 5  relay-through: version uint (1), flags uint (0), public key fixed32, token fixed32
// A payload whose version is not 1 carries nothing else.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "encoding/records.h"

namespace corvane::dht_msg {

struct NoisePayload {
  static constexpr size_t kMaxAddresses = 8;

  enum Flag : uint32_t {
    kFlagHolepunch = 1u << 0,
    kFlagIPv4 = 1u << 1,
    kFlagIPv6 = 1u << 2,
    kFlagUdx = 1u << 3,
    kFlagSecretStream = 1u << 4,
    kFlagRelayThrough = 1u << 5,
  };

  uint32_t version = 1;
  uint32_t error = 0;     // non-zero refuses the connection
  uint32_t firewall = 0;  // 0 unknown, 1 open, 2 consistent, 3 random
  bool has_holepunch = false;
  uint32_t holepunch_id = 0;
  IPv4Address addresses[kMaxAddresses];
  uint32_t address_count = 0;
  bool has_udx = false;
  uint32_t udx_version = 1;
  bool udx_reusable_socket = false;
  uint32_t udx_id = 0;
  uint32_t udx_seq = 0;
  bool has_secret_stream = false;
  bool has_relay_through = false;
  uint8_t relay_public_key[32] = {};
  uint8_t relay_token[32] = {};
};

// One exact allocation. Writes version 1 whatever the record says; the holepunch relay list is
// written empty and no IPv6 list is ever written; at most 8 addresses.
std::vector<uint8_t> encode_noise_payload(const NoisePayload& p);

// Tolerant: fields that fail to read (and every field after them) are zero. Never reads past
// `len`. Numbers too large for their 32-bit field read as the largest 32-bit value, so a huge
// error code cannot wrap to "success".
NoisePayload decode_noise_payload(const uint8_t* data, size_t len);
inline NoisePayload decode_noise_payload(const std::vector<uint8_t>& v) {
  return decode_noise_payload(v.data(), v.size());
}

}  // namespace corvane::dht_msg
