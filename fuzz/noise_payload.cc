// Decodes arbitrary bytes as a handshake payload. A decoded version-1 payload must survive a
// write and a second read unchanged (the writer normalises only the udx version).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "secure/noise_payload.h"

using corvane::dht_msg::NoisePayload;

namespace {

// Leaves out the udx version, which may change when the payload is written again.
bool same(const NoisePayload& a, const NoisePayload& b) {
  if (a.version != b.version || a.error != b.error || a.firewall != b.firewall) return false;
  if (a.has_holepunch != b.has_holepunch || a.holepunch_id != b.holepunch_id) return false;
  if (a.address_count != b.address_count) return false;
  // The counts are known to be equal here, so one bound serves both arrays.
  for (uint32_t i = 0; i < a.address_count; ++i)
    if (a.addresses[i] != b.addresses[i]) return false;
  if (a.has_udx != b.has_udx || a.udx_reusable_socket != b.udx_reusable_socket) return false;
  if (a.udx_id != b.udx_id || a.udx_seq != b.udx_seq || a.has_secret_stream != b.has_secret_stream) return false;
  // The relay key and token are compared even when has_relay_through is false, so their bytes must
  // match in that case too.
  return a.has_relay_through == b.has_relay_through && !std::memcmp(a.relay_public_key, b.relay_public_key, 32) &&
         !std::memcmp(a.relay_token, b.relay_token, 32);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> input(data, data + size);
  const NoisePayload p = corvane::dht_msg::decode_noise_payload(input.data(), input.size());
  // Comes before the version test, so the address bound is enforced for every decoded version.
  if (p.address_count > NoisePayload::kMaxAddresses) __builtin_trap();
  // The decoder returns no separate success flag; a result with another version ends the run
  // without a round trip.
  if (p.version != 1) return 0;
  const NoisePayload again = corvane::dht_msg::decode_noise_payload(corvane::dht_msg::encode_noise_payload(p));
  if (!same(p, again)) __builtin_trap();
  return 0;
}
