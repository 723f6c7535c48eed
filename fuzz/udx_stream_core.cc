// Drives one connected stream core with arbitrary datagrams, interleaved with sends, writes and
// timer expiries on a simulated clock. Nothing may read past a datagram or break an invariant
// loud enough for the sanitizers.
//
// Input: records of [op (1 byte)] [length (2 bytes LE)] [bytes]. The op's low bits: 0 deliver the
// bytes as a datagram (bit 3 forces the header prefix), 1 write, 2 advance the clock by the length
// in ms and run timers, 3 send a message; bit 4 starts or stops reading.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "udx/stream_core.h"

using namespace corvane::udx;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  StreamCore core(1);
  uint64_t now = 1'000'000, got = 0;
  StreamCore::Callbacks cb;
  cb.on_read = [&](const uint8_t* d, size_t n) { got += n ? d[n - 1] : 0; };
  cb.on_message = [&](const uint8_t* d, size_t n) { got += n ? d[0] : 0; };
  core.set_callbacks(std::move(cb));
  core.set_keepalive_us(1'000'000);
  core.connect(2, now);
  core.set_reading(true);
  uint8_t out[kMaxDatagram];
  size_t i = 0;
  bool reading = true;
  while (i + 3 <= size && core.state() != CoreState::kClosed) {
    uint8_t op = data[i];
    size_t len = size_t(data[i + 1]) | size_t(data[i + 2]) << 8;
    i += 3;
    size_t avail = size - i < len ? size - i : len;
    std::vector<uint8_t> d(data + i, data + i + avail);
    i += avail;
    switch (op & 3) {
      case 0:
        if ((op & 8) && d.size() >= kHeaderSize) {
          d[0] = kMagic;
          d[1] = kVersion;
        }
        core.on_datagram(d.data(), d.size(), now);
        break;
      case 1:
        core.write(std::vector<uint8_t>(len + 1, 0x5a), {});
        break;
      case 2:
        now += uint64_t(len) * 1000;
        if (core.next_deadline() <= now) core.on_timer(now);
        break;
      case 3:
        core.make_message(d.data(), d.size(), out, now);
        break;
    }
    if (op & 16) {
      reading = !reading;
      core.set_reading(reading);
    }
    for (int k = 0; k < 4096; k++) {
      size_t n = core.next_packet(out, now);
      if (n == 0) break;
      PacketView v;
      if (n < kHeaderSize || n > kMaxDatagram || decode_packet(out, n, &v) != DecodeError::kOk) __builtin_trap();
    }
  }
  return got == 1 ? 1 : 0;
}
