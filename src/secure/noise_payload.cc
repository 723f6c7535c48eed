/*
 * Turns a payload record into its compact wire form and back. Both directions walk the sections in
 * one fixed order, and the flags word near the front says which optional ones are present, so each
 * section's position depends on all those before it. Encoding derives the flags from the record;
 * decoding follows the received flags and keeps going through short input instead of reporting an
 * error.
 */
#include "secure/noise_payload.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <limits>

#include "encoding/message.h"

namespace corvane::dht_msg {
namespace {

constexpr size_t kRelayEntrySize = 12;
constexpr size_t kIPv6EntrySize = 18;

// The IPv6 bit is never set, since the record has no field for such addresses. Holepunch plus udx,
// for example, gives 1 + 8 = 9.
uint32_t flags_of(const NoisePayload& p) {
  uint32_t flags = 0;
  if (p.has_holepunch) flags |= NoisePayload::kFlagHolepunch;
  if (p.address_count > 0) flags |= NoisePayload::kFlagIPv4;
  if (p.has_udx) flags |= NoisePayload::kFlagUdx;
  if (p.has_secret_stream) flags |= NoisePayload::kFlagSecretStream;
  if (p.has_relay_through) flags |= NoisePayload::kFlagRelayThrough;
  return flags;
}

// Reads a uint into a 32-bit field, saturating.
bool read_u32(TolerantReader& r, uint32_t* out) {
  uint64_t v = 0;
  const bool ok = r.uint(&v);
  *out = static_cast<uint32_t>(std::min<uint64_t>(v, std::numeric_limits<uint32_t>::max()));
  return ok;
}

// Steps over `uint count` entries of `entry_size` bytes; a count that overruns the input leaves
// the reader at the end, failed.
void skip_list(TolerantReader& r, size_t entry_size) {
  uint64_t count = 0;
  if (!r.uint(&count)) return;
  // Dividing avoids the overflow that count * entry_size could hit with a huge 64-bit count. With
  // 30 bytes left and 12-byte entries the limit is 2, so a count of 3 is refused.
  if (count > r.remaining() / entry_size) {
    r.skip_rest();
    uint8_t none;
    r.uint8(&none);  // a read at the end marks the reader failed, like any short field
    return;
  }
  CompactState* s = r.state();
  // The check above bounds the product by remaining(), so the cast loses nothing and start cannot
  // pass the end.
  s->start += static_cast<size_t>(count) * entry_size;
}

// Keeps the first 8 addresses and steps over the rest; a list cut short reads as none.
void read_addresses(TolerantReader& r, NoisePayload* p) {
  size_t stored = 0;
  if (r.ipv4_list(p->addresses, NoisePayload::kMaxAddresses, &stored)) {
    p->address_count = static_cast<uint32_t>(stored);
  } else {
    // Some entries may have been stored before the list ran out; clearing them keeps the array in
    // step with address_count, which stays 0.
    std::fill(std::begin(p->addresses), std::end(p->addresses), IPv4Address{});
  }
}

void read_udx(TolerantReader& r, NoisePayload* p) {
  // Set from the flag before any field is read, so a section cut short still reports has_udx, with
  // zeros in the missing fields.
  p->has_udx = true;
  uint32_t udx_flags = 0;
  read_u32(r, &p->udx_version);
  read_u32(r, &udx_flags);
  p->udx_reusable_socket = (udx_flags & 1) != 0;
  read_u32(r, &p->udx_id);
  read_u32(r, &p->udx_seq);
}

void read_relay_through(TolerantReader& r, NoisePayload* p) {
  p->has_relay_through = true;
  uint64_t ignored;
  r.uint(&ignored);  // version
  r.uint(&ignored);  // flags
  r.fixed32(p->relay_public_key);
  r.fixed32(p->relay_token);
}

}  // namespace

std::vector<uint8_t> encode_noise_payload(const NoisePayload& p) {
  const uint32_t flags = flags_of(p);
  // address_count is a plain field that may exceed the array, so the cap keeps the writer inside
  // the 8 stored addresses.
  const size_t count = std::min<size_t>(p.address_count, NoisePayload::kMaxAddresses);
  return encode_message([&](auto& w) {
    w.uint(1);
    w.uint(flags);
    w.uint(p.error);
    w.uint(p.firewall);
    if (flags & NoisePayload::kFlagHolepunch) {
      w.uint(p.holepunch_id);
      w.uint(0);
    }
    if (flags & NoisePayload::kFlagIPv4) w.ipv4_list(p.addresses, count);
    if (flags & NoisePayload::kFlagUdx) {
      w.uint(1);
      w.uint(p.udx_reusable_socket ? 1 : 0);
      w.uint(p.udx_id);
      w.uint(p.udx_seq);
    }
    if (flags & NoisePayload::kFlagSecretStream) w.uint(1);
    if (flags & NoisePayload::kFlagRelayThrough) {
      w.uint(1);
      w.uint(0);
      w.fixed32(p.relay_public_key);
      w.fixed32(p.relay_token);
    }
  });
}

NoisePayload decode_noise_payload(const uint8_t* data, size_t len) {
  NoisePayload p;
  // The record's default of 1 would otherwise survive in a payload that has no udx section.
  p.udx_version = 0;
  TolerantReader r(data, len);
  // Returning here keeps the version as it was read and leaves the other fields zero or false.
  if (!read_u32(r, &p.version) || p.version != 1) return p;
  uint32_t flags = 0;
  read_u32(r, &flags);
  read_u32(r, &p.error);
  read_u32(r, &p.firewall);
  if (flags & NoisePayload::kFlagHolepunch) {
    p.has_holepunch = true;
    read_u32(r, &p.holepunch_id);
    skip_list(r, kRelayEntrySize);
  }
  if (flags & NoisePayload::kFlagIPv4) read_addresses(r, &p);
  // The entries are dropped, but they must be stepped over because the udx section starts right
  // after them.
  if (flags & NoisePayload::kFlagIPv6) skip_list(r, kIPv6EntrySize);
  if (flags & NoisePayload::kFlagUdx) read_udx(r, &p);
  if (flags & NoisePayload::kFlagSecretStream) {
    p.has_secret_stream = true;
    uint64_t ignored;
    r.uint(&ignored);  // version
  }
  if (flags & NoisePayload::kFlagRelayThrough) read_relay_through(r, &p);
  // Flag bits above 5 and trailing bytes are ignored.
  return p;
}

}  // namespace corvane::dht_msg
