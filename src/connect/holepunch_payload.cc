/*
 * Converts the hole-punch payload to its wire bytes and back. The flags word is worked out from
 * the struct when writing and decides which optional fields follow, so writer and reader must
 * handle those fields in the same order. The reader remembers a failure, which lets the decoder
 * read several fields before it checks.
 */
#include "connect/holepunch_payload.h"

#include <algorithm>
#include <limits>

#include "encoding/message.h"

namespace corvane {
namespace {

// The address bit follows address_count, so an empty list is not written at all. A punching sender
// with two addresses gives 2 + 4 = 6.
uint32_t flags_of(const HolepunchPayload& p) {
  uint32_t flags = 0;
  if (p.connected) flags |= HolepunchPayload::kFlagConnected;
  if (p.punching) flags |= HolepunchPayload::kFlagPunching;
  if (p.address_count > 0) flags |= HolepunchPayload::kFlagAddresses;
  if (p.has_remote_address) flags |= HolepunchPayload::kFlagRemoteAddress;
  if (p.has_token) flags |= HolepunchPayload::kFlagToken;
  if (p.has_remote_token) flags |= HolepunchPayload::kFlagRemoteToken;
  if (p.relaying) flags |= HolepunchPayload::kFlagRelaying;
  return flags;
}

// Reads 64 bits and clamps, because a plain cast would turn 4294967296 into 0 and make a nonzero
// error look like none.
bool read_u32(TolerantReader& r, uint32_t* out) {
  uint64_t v = 0;
  const bool ok = r.uint(&v);
  *out = static_cast<uint32_t>(std::min<uint64_t>(v, std::numeric_limits<uint32_t>::max()));
  return ok;
}

}  // namespace

std::vector<uint8_t> encode_holepunch_payload(const HolepunchPayload& p) {
  const uint32_t flags = flags_of(p);
  // The count is a plain field that a caller can set above the array size; the limit keeps the
  // writer inside the array.
  const size_t count = std::min<size_t>(p.address_count, HolepunchPayload::kMaxAddresses);
  return encode_message([&](auto& w) {
    w.uint(flags);
    w.uint(p.error);
    w.uint(p.firewall);
    w.uint(p.round);
    if (flags & HolepunchPayload::kFlagAddresses) w.ipv4_list(p.addresses, count);
    if (flags & HolepunchPayload::kFlagRemoteAddress) w.ipv4(p.remote_address);
    if (flags & HolepunchPayload::kFlagToken) w.fixed32(p.token);
    if (flags & HolepunchPayload::kFlagRemoteToken) w.fixed32(p.remote_token);
  });
}

bool decode_holepunch_payload(const uint8_t* data, size_t len, HolepunchPayload* out) {
  *out = HolepunchPayload{};
  TolerantReader r(data, len);
  uint32_t flags = 0;
  read_u32(r, &flags);
  read_u32(r, &out->error);
  read_u32(r, &out->firewall);
  read_u32(r, &out->round);
  // Without a complete header nothing is kept, so a caller never sees a partly read one.
  if (r.failed()) {
    *out = HolepunchPayload{};
    return false;
  }
  out->connected = (flags & HolepunchPayload::kFlagConnected) != 0;
  out->punching = (flags & HolepunchPayload::kFlagPunching) != 0;
  out->relaying = (flags & HolepunchPayload::kFlagRelaying) != 0;
  if (flags & HolepunchPayload::kFlagAddresses) {
    size_t stored = 0;
    if (r.ipv4_list(out->addresses, HolepunchPayload::kMaxAddresses, &stored)) {
      out->address_count = static_cast<uint32_t>(stored);
    } else {
      // A list that breaks off may have filled some entries; they are cleared to agree with the
      // count, which is still 0.
      std::fill(std::begin(out->addresses), std::end(out->addresses), IPv4Address{});
    }
  }
  if (flags & HolepunchPayload::kFlagRemoteAddress) {
    out->has_remote_address = r.ipv4(&out->remote_address);
  }
  if (flags & HolepunchPayload::kFlagToken) out->has_token = r.fixed32(out->token);
  if (flags & HolepunchPayload::kFlagRemoteToken) out->has_remote_token = r.fixed32(out->remote_token);
  // Fields read before a failure stay in the result, so false here does not mean an empty payload.
  return !r.failed();
}

}  // namespace corvane
