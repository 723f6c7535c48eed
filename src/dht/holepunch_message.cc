/*
 * Converts a hole-punch message to and from its wire form, with the payload carried as opaque
 * bytes.
 */
#include "dht/holepunch_message.h"

#include "encoding/message.h"

namespace corvane {

std::vector<uint8_t> encode_holepunch_message(const HolepunchMessage& m) {
  return encode_message([&](auto& w) {
    w.uint(m.flags);
    w.uint(m.mode);
    w.uint(m.id);
    w.buffer(m.payload);
    // Bit 0 of flags alone decides this: a peer_address filled in without setting the bit is not
    // sent.
    if (m.has_peer_address()) w.ipv4(m.peer_address);
  });
}

bool decode_holepunch_message(const uint8_t* data, size_t len, HolepunchMessage* out) {
  *out = HolepunchMessage{};
  TolerantReader r(data, len);
  const uint8_t* p = nullptr;
  size_t n = 0;
  if (!r.uint(&out->flags) || !r.uint(&out->mode) || !r.uint(&out->id) || !r.buffer(&p, &n)) return false;
  out->payload.assign(p, p + n);
  if (out->has_peer_address() && !r.ipv4(&out->peer_address)) return false;
  return true;
}

}  // namespace corvane
