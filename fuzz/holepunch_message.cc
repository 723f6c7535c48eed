// Decodes arbitrary bytes as a hole-punch message, re-encodes what reads, and opens its payload
// the way the connector does, which must fail cleanly for anything not sealed under our secret.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "connect/holepunch_seal.h"
#include "dht/holepunch_message.h"

using corvane::HolepunchMessage;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> input(data, data + size);
  HolepunchMessage m;
  if (!corvane::decode_holepunch_message(input.data(), input.size(), &m)) return 0;
  const std::vector<uint8_t> bytes = corvane::encode_holepunch_message(m);
  HolepunchMessage again;
  if (!corvane::decode_holepunch_message(bytes.data(), bytes.size(), &again)) __builtin_trap();
  if (again.mode != m.mode || again.id != m.id || again.payload != m.payload ||
      again.has_peer_address() != m.has_peer_address() ||
      (m.has_peer_address() && again.peer_address != m.peer_address))
    __builtin_trap();
  const uint8_t secret[32] = {7};
  corvane::HolepunchPayload p;
  if (corvane::open_holepunch_payload(secret, m.payload.data(), m.payload.size(), &p) == corvane::OpenResult::kOk)
    __builtin_trap();  // nobody outside forges a box under this key
  return 0;
}
