// A peer's ordered stream as the frame reader receives it: the first byte picks the read size, the
// rest is cut into reads of that size and fed in, with or without a bound on frame bodies; every
// frame body is read as an engine packet (header byte, then payload) the way dispatch reads it.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "transport/packet_header.h"
#include "transport/stream_framing.h"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  size_t chunk = size_t(data[0] % 32) + 1;
  FrameReader reader;
  if (data[0] & 0x80) reader.set_max_body(size_t(data[0] & 0x40 ? 300 : (1u << 20) + 1));
  size_t channels = 0;
  for (size_t at = 1; at < size; at += chunk) {
    size_t n = chunk < size - at ? chunk : size - at;
    reader.feed(data + at, n, [&](const uint8_t* body, size_t len) {
      if (len == 0) return;
      channels += size_t(packet_header_channel(body[0]));
      std::vector<uint8_t> payload(body + 1, body + len);
      (void)payload;
    });
  }
  return channels == SIZE_MAX ? 1 : 0;
}
