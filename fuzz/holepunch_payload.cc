// Decodes arbitrary bytes as a hole-punch payload. A payload that reads must survive a write and a
// second read unchanged, and a sealed copy must open to the same values.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "connect/holepunch_payload.h"
#include "connect/holepunch_seal.h"

using corvane::HolepunchPayload;

namespace {

// Compares field by field. Equal address counts are established before the loop, so
// a.address_count bounds the reads of both arrays.
bool same(const HolepunchPayload& a, const HolepunchPayload& b) {
  if (a.connected != b.connected || a.punching != b.punching || a.error != b.error) return false;
  if (a.firewall != b.firewall || a.round != b.round || a.address_count != b.address_count) return false;
  for (uint32_t i = 0; i < a.address_count; ++i)
    if (a.addresses[i] != b.addresses[i]) return false;
  if (a.has_remote_address != b.has_remote_address || a.remote_address != b.remote_address) return false;
  // All 32 bytes of both tokens are compared even when the flags say a token is absent, so both
  // payloads must hold the same bytes there too.
  return a.has_token == b.has_token && a.has_remote_token == b.has_remote_token && !std::memcmp(a.token, b.token, 32) &&
         !std::memcmp(a.remote_token, b.remote_token, 32);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> input(data, data + size);
  HolepunchPayload p;
  const bool ok = corvane::decode_holepunch_payload(input.data(), input.size(), &p);
  // Tested before ok, so the address bound must hold even for a payload the decoder refused
  // partway.
  if (p.address_count > HolepunchPayload::kMaxAddresses) __builtin_trap();
  if (!ok) return 0;
  const std::vector<uint8_t> bytes = corvane::encode_holepunch_payload(p);
  HolepunchPayload again;
  // The second read must succeed before same() looks at its result; either failure traps.
  if (!corvane::decode_holepunch_payload(bytes.data(), bytes.size(), &again) || !same(p, again)) __builtin_trap();
  // First byte 7, the other 31 zero. Sealing and opening share this key, so any result but kOk
  // traps.
  const uint8_t secret[32] = {7};
  const std::vector<uint8_t> sealed = corvane::seal_holepunch_payload(secret, p);
  HolepunchPayload opened;
  if (corvane::open_holepunch_payload(secret, sealed.data(), sealed.size(), &opened) != corvane::OpenResult::kOk ||
      !same(p, opened))
    __builtin_trap();
  return 0;
}
