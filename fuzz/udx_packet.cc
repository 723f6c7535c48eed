// Decodes arbitrary datagrams as stream packets; every view must stay inside the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "udx/packet.h"

using namespace corvane::udx;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  PacketView v;
  if (decode_packet(data, size, &v) != DecodeError::kOk) return 0;
  const uint8_t* end = data + size;
  // An empty payload is checked too: for a 20-byte datagram it may point at data + 20, no further.
  if (v.payload < data || v.payload + v.payload_len > end) std::abort();
  // The sack pointer matters only when ranges exist.
  if (v.sack_count && (v.sack < data || v.sack + v.sack_count * kSackRangeSize > end)) std::abort();
  // Summing reads every range and payload byte; returning a value that depends on the sum keeps
  // those reads.
  uint64_t sum = 0;
  for (size_t i = 0; i < v.sack_count; i++) sum += v.sack_range(i).end - v.sack_range(i).start;
  for (size_t i = 0; i < v.payload_len; i++) sum += v.payload[i];
  return sum == 0xdeadbeef ? 1 : 0;
}
