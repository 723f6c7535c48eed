#pragma once

// The hole-punch message, value of PEER_HOLEPUNCH requests. The connector writes and reads it; a
// relay reads it only to mark where a forwarded message came from.
//
//   flags uint (bit 0 peer address) | mode uint (1 initiator, 2 responder) | id uint (the
//   sender's connection id) | payload buffer (24-byte nonce + secretbox ciphertext)
//   [peer address IPv4Address, bit 0]
//
// A relay forwards a message with bit 0 set and the sender's address as peer address. A sender
// may set bit 0 itself to name the far end it means, which a relay uses to pick between the
// sessions the sender has with it.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "encoding/records.h"

namespace corvane {

namespace holepunch_flags {
constexpr uint64_t kPeerAddress = 1u << 0;
}  // namespace holepunch_flags

struct HolepunchMessage {
  uint64_t flags = 0;
  uint64_t mode = 0;
  uint64_t id = 0;
  std::vector<uint8_t> payload;
  IPv4Address peer_address;  // meaningful when flags bit 0 is set

  bool has_peer_address() const { return flags & holepunch_flags::kPeerAddress; }
};

std::vector<uint8_t> encode_holepunch_message(const HolepunchMessage& m);
// False when a field does not read completely.
bool decode_holepunch_message(const uint8_t* data, size_t len, HolepunchMessage* out);

}  // namespace corvane
