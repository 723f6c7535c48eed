#pragma once

// The handshake message, value of PEER_HANDSHAKE requests and of their answers.
//
//   flags uint (bit 0 peer address, bit 1 relay address, bit 2 hide address) | mode uint |
//   noise buffer | [peer address IPv4Address, bit 0] [relay address IPv4Address, bit 1]
//
// Bit 2 says the sender's address must not reach the other end: a holder forwards a FROM_CLIENT
// that sets it as a FROM_RELAY without peer address (and keeps the bit), and answers a FROM_SERVER
// that sets it with a REPLY without peer address (and keeps the bit). Nodes that predate the bit
// ignore it, as they ignore every unknown flag.
//
// Modes: 0 FROM_CLIENT (the client's request), 1 FROM_SERVER (the server's answer sent back to a
// relay as a request), 2 FROM_RELAY (a client request forwarded by a relay; the peer address is
// the client), 4 REPLY (the answer that reaches the client). The noise field carries a Noise IK
// message.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "encoding/records.h"

namespace corvane {

enum class HandshakeMode : uint32_t { kFromClient = 0, kFromServer = 1, kFromRelay = 2, kReply = 4 };
const char* to_string(HandshakeMode m);

namespace handshake_flags {
constexpr uint64_t kPeerAddress = 1u << 0;
constexpr uint64_t kRelayAddress = 1u << 1;
constexpr uint64_t kHideAddress = 1u << 2;
}  // namespace handshake_flags

struct HandshakeMessage {
  uint64_t mode = 0;  // raw: unknown modes are kept for the caller to refuse
  std::vector<uint8_t> noise;
  bool has_peer_address = false;
  IPv4Address peer_address;
  bool has_relay_address = false;
  IPv4Address relay_address;
  bool hide_address = false;

  bool is(HandshakeMode m) const { return mode == static_cast<uint64_t>(m); }
};

std::vector<uint8_t> encode_handshake_message(const HandshakeMessage& m);
// False when flags, mode or noise do not read, or an address the flags announce is cut.
bool decode_handshake_message(const uint8_t* data, size_t len, HandshakeMessage* out);

}  // namespace corvane
