// Decodes arbitrary bytes with every compact primitive and the tolerant reader; nothing may read
// past `end`. The sanitizers catch any overrun.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "encoding/compact.h"
#include "encoding/message.h"
#include "encoding/records.h"

using namespace corvane;

namespace {

int decode_one(CompactState* s, uint8_t which) {
  uint64_t u64;
  int64_t i64;
  uint32_t u32;
  uint16_t u16;
  uint8_t u8, key[64];
  bool b;
  float f;
  double d;
  const uint8_t* p;
  const char* str;
  size_t n;
  IPv4Address addrs[8];
  switch (which % 20) {
    case 0: return decode_uint(s, &u64);
    case 1: return decode_uint8(s, &u8);
    case 2: return decode_uint16(s, &u16);
    case 3: return decode_uint24(s, &u32);
    case 4: return decode_uint32(s, &u32);
    case 5: return decode_uint64(s, &u64);
    case 6: return decode_uint_be(s, &u64);
    case 7: return decode_int(s, &i64);
    case 8: return decode_bool(s, &b);
    case 9: return decode_fixed32(s, key);
    case 10: return decode_fixed64(s, key);
    case 11: {
      int r = decode_buffer(s, &p, &n);
      if (r == 0 && n) {
        volatile uint8_t x = p[n - 1];  // the returned range must be readable
        (void)x;
      }
      return r;
    }
    case 12: return decode_string(s, &str, &n);
    case 13: return decode_ipv4_address(s, addrs);
    case 14: return decode_ipv4_list(s, addrs, 8, &n);
    case 15: return decode_float32(s, &f);
    case 16: return decode_float64(s, &d);
    case 17: return decode_uint48(s, &u64);
    case 18: return decode_int32_be(s, reinterpret_cast<int32_t*>(&u32));
    default: return decode_buffer(s, nullptr, nullptr);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first byte picks the sequence of primitives; the rest is decoded. An exact copy of the
  // input lets AddressSanitizer see any read past the end.
  std::vector<uint8_t> input(data + 1, data + size);
  CompactState s = compact_reader(input.data(), input.size());
  uint8_t which = data[0];
  for (int i = 0; i < 64 && s.start < s.end; ++i) {
    size_t before = s.start;
    decode_one(&s, static_cast<uint8_t>(which + i * 7));
    if (s.start > s.end || s.start < before) __builtin_trap();
  }
  TolerantReader r(input.data(), input.size());
  uint64_t v;
  uint8_t k[32];
  const uint8_t* p;
  size_t n;
  IPv4Address a[8];
  while (!r.at_end()) {
    r.uint(&v);
    r.buffer(&p, &n);
    r.fixed32(k);
    r.ipv4_list(a, 8, &n);
  }
  return 0;
}
