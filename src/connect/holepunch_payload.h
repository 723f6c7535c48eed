#pragma once

// The hole-punch payload: what each side tells the other, encrypted, in every hole-punch round
// (holepunch_message.h carries it).
//
// Wire (compact encoding):
//   flags uint | error uint | firewall uint | round uint
//   flags bit 0 connected, bit 1 punching, bit 2 addresses, bit 3 remote address, bit 4 token,
//   bit 5 remote token, bit 6 relaying (ours: the sender gave up punching and pairs with the
//   relay agreed in the handshake; readers that predate it ignore it)
//   bit 2  addresses:      count uint, count x 6-byte address (a reader keeps 8)
//   bit 3  remote address: 6-byte address
//   bit 4  token:          fixed32
//   bit 5  remote token:   fixed32

#include <cstddef>
#include <cstdint>
#include <vector>

#include "encoding/records.h"

namespace corvane {

struct HolepunchPayload {
  static constexpr size_t kMaxAddresses = 8;

  enum Flag : uint32_t {
    kFlagConnected = 1u << 0,
    kFlagPunching = 1u << 1,
    kFlagAddresses = 1u << 2,
    kFlagRemoteAddress = 1u << 3,
    kFlagToken = 1u << 4,
    kFlagRemoteToken = 1u << 5,
    kFlagRelaying = 1u << 6,
  };

  bool connected = false;
  bool punching = false;
  bool relaying = false;
  uint32_t error = 0;
  uint32_t firewall = 0;
  uint32_t round = 0;
  IPv4Address addresses[kMaxAddresses];
  uint32_t address_count = 0;
  bool has_remote_address = false;
  IPv4Address remote_address;
  bool has_token = false;
  uint8_t token[32] = {};
  bool has_remote_token = false;
  uint8_t remote_token[32] = {};
};

// One exact allocation. The address bit is set only when there is an address; at most 8 written.
std::vector<uint8_t> encode_holepunch_payload(const HolepunchPayload& p);

// Tolerant: a field that fails to read and every later field read as zero; numbers too large for
// 32 bits saturate. Returns false when any field present by the flags failed to read. Never reads
// past `len`.
bool decode_holepunch_payload(const uint8_t* data, size_t len, HolepunchPayload* out);

}  // namespace corvane
