/*
 * Converts a handshake message to and from its wire form. The encoder builds the flags from the
 * struct's booleans, and the decoder turns them back into booleans, so the raw flags word is not
 * kept and unknown bits are dropped.
 */
#include "dht/handshake_message.h"

#include "encoding/message.h"

namespace corvane {

const char* to_string(HandshakeMode m) {
  switch (m) {
    case HandshakeMode::kFromClient:
      return "FROM_CLIENT";
    case HandshakeMode::kFromServer:
      return "FROM_SERVER";
    case HandshakeMode::kFromRelay:
      return "FROM_RELAY";
    case HandshakeMode::kReply:
      return "REPLY";
  }
  return "?";
}

std::vector<uint8_t> encode_handshake_message(const HandshakeMessage& m) {
  uint64_t flags = 0;
  if (m.has_peer_address) flags |= handshake_flags::kPeerAddress;
  if (m.has_relay_address) flags |= handshake_flags::kRelayAddress;
  if (m.hide_address) flags |= handshake_flags::kHideAddress;
  return encode_message([&](auto& w) {
    w.uint(flags);
    w.uint(m.mode);
    // The mode is written as stored, so a value outside HandshakeMode survives a decode and
    // re-encode.
    w.buffer(m.noise);
    if (m.has_peer_address) w.ipv4(m.peer_address);
    if (m.has_relay_address) w.ipv4(m.relay_address);
  });
}

bool decode_handshake_message(const uint8_t* data, size_t len, HandshakeMessage* out) {
  *out = HandshakeMessage{};
  TolerantReader r(data, len);
  uint64_t flags = 0;
  const uint8_t* noise = nullptr;
  size_t noise_len = 0;
  if (!r.uint(&flags) || !r.uint(&out->mode) || !r.buffer(&noise, &noise_len)) return false;
  if (noise_len) out->noise.assign(noise, noise + noise_len);
  out->hide_address = (flags & handshake_flags::kHideAddress) != 0;
  // The flag is set in the output only after its address has read, so has_peer_address never
  // stands beside a cut address.
  if (flags & handshake_flags::kPeerAddress) {
    if (!r.ipv4(&out->peer_address)) return false;
    out->has_peer_address = true;
  }
  if (flags & handshake_flags::kRelayAddress) {
    if (!r.ipv4(&out->relay_address)) return false;
    out->has_relay_address = true;
  }
  return true;
}

}  // namespace corvane
