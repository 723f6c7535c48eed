// Feeds arbitrary datagrams to a socket with live streams: one connected, one initialised but not
// yet connected (its packets are held), from the right address and from others. Outgoing datagrams
// go to a tap, never to the network. The loop runs the streams' timers between datagrams.
//
// Input: records of [flags (1 byte)] [length (1 byte)] [bytes]. Flag bits: 0-1 pick the sender
// (0 the connected peer, 1 the future peer, 2-3 strangers), bit 2 forces the stream prefix
// (0xFF 0x01 and a receiver id picked by bits 3-4), bit 5 runs the loop once afterwards, bit 6
// writes to the connected stream, bit 7 connects the second stream.
#include <uv.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "udx/udx.h"

using namespace corvane;
using namespace corvane::udx;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uv_loop_t loop;
  uv_loop_init(&loop);
  {
    Instance inst(&loop);
    Socket sock;
    if (sock.init(inst) != 0) return 0;
    size_t sent = 0;
    sock.set_send_tap_for_test([&](const uint8_t*, size_t n, const IPv4Address&, int) {
      sent += n;
      return 0;
    });
    sock.recv_start([](Socket&, const uint8_t*, size_t, const IPv4Address&) {});
    const IPv4Address peers[4] = {IPv4Address::from(127, 0, 0, 1, 4000), IPv4Address::from(127, 0, 0, 2, 4001),
                                  IPv4Address::from(10, 0, 0, 1, 4000), IPv4Address::from(127, 0, 0, 1, 4002)};
    int finals = 0;
    Stream a, b;
    a.init(inst, 1, nullptr, [&](Stream&) { finals++; });
    b.init(inst, 2, nullptr, [&](Stream&) { finals++; });
    a.connect(sock, 7, peers[0]);
    uint64_t got = 0;
    a.read_start([&](Stream&, const uint8_t*, size_t n) { got += n; });
    a.recv_start([&](Stream&, const uint8_t*, size_t n) { got += n; });
    b.read_start([&](Stream&, const uint8_t*, size_t n) { got += n; });
    const uint32_t ids[4] = {1, 2, 3, 0xFFFFFFFF};
    size_t i = 0;
    while (i + 2 <= size) {
      uint8_t flags = data[i];
      size_t len = data[i + 1];
      i += 2;
      if (len > size - i) len = size - i;
      std::vector<uint8_t> d(data + i, data + i + len);
      i += len;
      if ((flags & 4) && d.size() >= 20) {
        d[0] = 0xFF;
        d[1] = 0x01;
        uint32_t id = ids[(flags >> 3) & 3];
        for (int k = 0; k < 4; k++) d[4 + k] = uint8_t(id >> (8 * k));
      }
      sock.inject_for_test(d.data(), d.size(), peers[flags & 3]);
      if (flags & 64) a.write(std::vector<uint8_t>(1 + len * 17, 0x42));
      if ((flags & 128) && b.state() == StreamState::kIdle) b.connect(sock, 9, peers[1]);
      if (flags & 32) uv_run(&loop, UV_RUN_NOWAIT);
    }
    a.destroy();
    b.destroy();
    for (int k = 0; k < 100 && finals < 2; k++) uv_run(&loop, UV_RUN_NOWAIT);
    sock.close();
    uv_run(&loop, UV_RUN_DEFAULT);
    (void)got;
    (void)sent;
  }
  uv_loop_close(&loop);
  return 0;
}
