// Spoofed udx packets for live streams: from other addresses (the socket drops them) and from the
// stream's own remote address with bogus sequence, acknowledgement, window and SACK numbers (the
// stream core must tell them from its peer's). A transfer runs through the flood and must arrive
// whole and in order, with the stream still open.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "testkit/sim_link.h"
#include "udx/core_harness.h"
#include "udx/loop_helpers.h"
#include "udx/udx.h"

namespace corvane::udx {
namespace {

using test::CorePair;
using test::pattern_byte;

// Bogus packets for the stream with receiver id `stream_id`: any type, sequence, acknowledgement
// and window, SACK ranges of random numbers and a payload of random bytes.
class Spoofer {
 public:
  explicit Spoofer(uint64_t seed) : rng_(seed) {}

  size_t make(uint32_t stream_id, uint8_t* out) {
    static constexpr uint8_t kTypes[] = {kData, kSack, kData | kSack, kHeartbeat, kDestroy, kEnd, kMessage, 0};
    PacketHeader h;
    h.type = kTypes[rng_() % sizeof kTypes];
    h.stream_id = stream_id;
    h.window = uint32_t(rng_());
    h.seq = uint32_t(rng_());
    h.ack = uint32_t(rng_());
    size_t ranges = (h.type & kSack) ? 1 + rng_() % 8 : 0;
    h.data_offset = uint8_t(ranges * kSackRangeSize);
    encode_header(h, out);
    for (size_t i = 0; i < ranges * 2; i++) store_u32(out + kHeaderSize + 4 * i, uint32_t(rng_()));
    size_t payload = (h.type & (kData | kMessage)) ? 1 + rng_() % 600 : 0;
    for (size_t i = 0; i < payload; i++) out[kHeaderSize + h.data_offset + i] = uint8_t(rng_());
    return kHeaderSize + h.data_offset + payload;
  }

 private:
  std::mt19937_64 rng_;
};

struct Received {
  std::vector<uint8_t> bytes;
  int closes = 0;
  CloseStatus status = CloseStatus::kNormal;
};

void watch(StreamCore& core, Received* r) {
  StreamCore::Callbacks cb;
  cb.on_read = [r](const uint8_t* d, size_t n) { r->bytes.insert(r->bytes.end(), d, d + n); };
  cb.on_close = [r](CloseStatus s) { r->closes++, r->status = s; };
  core.set_callbacks(std::move(cb));
  core.set_reading(true);
}

std::vector<uint8_t> patterned(size_t n, uint64_t base) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) v[i] = pattern_byte(base + i);
  return v;
}

bool intact(const std::vector<uint8_t>& got, size_t n, uint64_t base) {
  if (got.size() != n) return false;
  for (size_t i = 0; i < n; i++) {
    if (got[i] != pattern_byte(base + i)) return false;
  }
  return true;
}

// Both directions carry data over a lossy, reordering path (so SACK ranges, retransmissions and
// the reorder buffer are all in use) while every event brings each side bogus packets that carry
// its own stream id, as if sent from its peer's address.
TEST(HostileUdx, BogusNumbersFromThePeersAddressChangeNothing) {
  testkit::LinkConfig link;
  link.delay_us = 10000;
  link.loss = 0.02;
  link.reorder = 0.05;
  link.reorder_delay_us = 4000;
  link.bandwidth = 20 << 20;
  CorePair p(link, 21);
  Received ra, rb;
  watch(p.a, &ra);
  watch(p.b, &rb);
  p.connect();
  constexpr size_t kAtoB = 4 << 20, kBtoA = 512 << 10;
  ASSERT_GT(p.a.write(patterned(kAtoB, 0), {}), 0);
  ASSERT_GT(p.b.write(patterned(kBtoA, 1u << 30), {}), 0);

  Spoofer spoof(99);
  uint8_t pkt[kMaxDatagram];
  uint64_t bogus = 0;
  constexpr int kPerEvent = 6;
  auto done = [&] { return rb.bytes.size() >= kAtoB && ra.bytes.size() >= kBtoA; };
  while (!done() && p.now < 120'000'000) {
    for (int i = 0; i < kPerEvent; i++) {
      p.a.on_datagram(pkt, spoof.make(p.a.local_id(), pkt), p.now);
      p.b.on_datagram(pkt, spoof.make(p.b.local_id(), pkt), p.now);
      bogus += 2;
    }
    if (!p.step()) break;
  }
  SCOPED_TRACE(p.a.debug_string() + " | " + p.b.debug_string());
  EXPECT_TRUE(intact(rb.bytes, kAtoB, 0)) << "a to b: " << rb.bytes.size() << " bytes";
  EXPECT_TRUE(intact(ra.bytes, kBtoA, 1u << 30)) << "b to a: " << ra.bytes.size() << " bytes";
  EXPECT_EQ(ra.closes + rb.closes, 0) << "no bogus packet may close a stream";
  EXPECT_TRUE(p.a.is_open() && p.b.is_open());
  EXPECT_GT(bogus, 100000u);
  // Work per bogus packet: all but a handful stop at the plausibility check, before the SACK walk
  // over the packets in flight or the reorder buffer.
  const uint64_t rejected = p.a.stats().packets_implausible + p.b.stats().packets_implausible;
  EXPECT_GE(rejected, bogus - bogus / 1000) << "of " << bogus;
  // Memory: the reorder buffer never holds more than its window.
  EXPECT_LE(p.b.advertised_window(), kRecvWindowBytes);
  std::fprintf(stderr, "[hostile] udx core: %llu bogus packets at the peer's address, %llu refused as implausible\n",
               (unsigned long long)bogus, (unsigned long long)rejected);
  // And the transfer finishes: once the flood stops the queues empty.
  ASSERT_TRUE(p.run_until([&] { return p.a.send_queue_bytes() == 0 && p.b.send_queue_bytes() == 0; }, 30'000'000));
}

// Bogus SACK ranges that claim more than was ever sent, with an acknowledgement the sender would
// otherwise accept, must not mark unsent or lost data as delivered: the sender still retransmits
// what the peer lacks.
TEST(HostileUdx, SackRangesBeyondWhatWasSentAreNotBelieved) {
  testkit::LinkConfig link;
  link.delay_us = 10000;
  CorePair p(link, 5);
  Received rb;
  watch(p.b, &rb);
  p.connect();
  constexpr size_t kBytes = 256 << 10;
  ASSERT_GT(p.a.write(patterned(kBytes, 7), {}), 0);
  // The first flight goes out and is lost.
  p.ab.set_cut(true);
  p.flush();
  p.ab.set_cut(false);
  ASSERT_GT(p.a.bytes_in_flight(), 0u);
  // The peer's address, its acknowledgement (nothing received yet), a range far beyond.
  uint8_t pkt[kHeaderSize + kSackRangeSize];
  PacketHeader h;
  h.type = kSack;
  h.stream_id = p.a.local_id();
  h.window = 1 << 20;
  h.ack = 0;
  h.data_offset = kSackRangeSize;
  encode_header(h, pkt);
  store_u32(pkt + kHeaderSize, 0x80000000u);
  store_u32(pkt + kHeaderSize + 4, 0x7fffffffu);  // wraps: covers everything in flight and more
  p.a.on_datagram(pkt, sizeof pkt, p.now);
  EXPECT_EQ(p.a.stats().bytes_acked, 0u) << "nothing may count as delivered";
  ASSERT_TRUE(p.run_until([&] { return rb.bytes.size() >= kBytes; }, 20'000'000)) << p.a.debug_string();
  EXPECT_TRUE(intact(rb.bytes, kBytes, 7));
}

// A DESTROY (reset) from the peer's address whose numbers do not fit the stream is not obeyed;
// the peer's own reset still is.
TEST(HostileUdx, ResetWithImplausibleNumbersIsIgnored) {
  testkit::LinkConfig link;
  CorePair p(link, 6);
  Received ra, rb;
  watch(p.a, &ra);
  watch(p.b, &rb);
  p.connect();
  ASSERT_GT(p.a.write(patterned(64 << 10, 0), {}), 0);
  ASSERT_TRUE(p.run_until([&] { return rb.bytes.size() == (64u << 10); }, 5'000'000));
  uint8_t pkt[kHeaderSize];
  PacketHeader h;
  h.type = kDestroy;
  h.stream_id = p.b.local_id();
  const uint32_t far[][2] = {{0x40000000u, 0}, {0, 0x40000000u}, {0xC0000000u, 0xC0000000u}};  // seq, ack
  for (const auto& n : far) {
    h.seq = n[0];
    h.ack = n[1];
    encode_header(h, pkt);
    p.b.on_datagram(pkt, sizeof pkt, p.now);
  }
  EXPECT_EQ(rb.closes, 0);
  EXPECT_TRUE(p.b.is_open());
  p.a.destroy();
  ASSERT_TRUE(p.run_until([&] { return rb.closes == 1; }, 1'000'000));
  EXPECT_EQ(rb.status, CloseStatus::kReset);
}

// ---- real sockets on loopback -------------------------------------------------------------------

IPv4Address loopback(uint16_t port) { return IPv4Address::from(127, 0, 0, 1, port); }

// A stream pair on two loopback sockets carries 8 MiB while a third socket sends spoofed packets
// for both stream ids, and packets are injected as if from other hosts and from the peer's own
// address. Every byte arrives, in order; no stream closes.
TEST(HostileUdx, LoopbackTransferThroughASpoofingFlood) {
  uv_loop_t loop;
  ASSERT_EQ(uv_loop_init(&loop), 0);
  auto inst = std::make_unique<Instance>(&loop);
  Socket sa, sb, evil;
  Stream a, b;
  int closes = 0, finals = 0;
  for (Socket* s : {&sa, &sb, &evil}) {
    ASSERT_EQ(s->init(*inst), 0);
    ASSERT_EQ(s->bind(loopback(0)), 0);
  }
  auto on_close = [&](Stream&, CloseStatus) { closes++; };
  auto on_final = [&](Stream&) { finals++; };
  ASSERT_EQ(a.init(*inst, 1, on_close, on_final), 0);
  ASSERT_EQ(b.init(*inst, 2, on_close, on_final), 0);
  ASSERT_EQ(a.connect(sa, 2, loopback(sb.port())), 0);
  ASSERT_EQ(b.connect(sb, 1, loopback(sa.port())), 0);
  std::vector<uint8_t> got;
  b.read_start([&](Stream&, const uint8_t* d, size_t n) { got.insert(got.end(), d, d + n); });
  constexpr size_t kBytes = 8 << 20;
  const std::vector<uint8_t> sent = patterned(kBytes, 3);
  ASSERT_GE(a.write(sent), 0);

  Spoofer spoof(7);
  uint8_t pkt[kMaxDatagram];
  const IPv4Address strangers[] = {IPv4Address::from(127, 0, 0, 9, sa.port()), loopback(uint16_t(sa.port() + 1)),
                                   IPv4Address::from(10, 1, 2, 3, 49737)};
  uint64_t spoofed = 0;
  constexpr uint64_t kBudget = 40000;
  // Bounded: the flood stops after its budget, the transfer must end by the deadline.
  auto flood = [&] {
    for (int i = 0; i < 32 && spoofed < kBudget; i++, spoofed += 4) {
      size_t n = spoof.make(2, pkt);
      evil.send(loopback(sb.port()), pkt, n);
      n = spoof.make(1, pkt);
      sa.inject_for_test(pkt, n, strangers[spoofed % 3]);
      n = spoof.make(2, pkt);
      sb.inject_for_test(pkt, n, loopback(sa.port()));  // right address, bogus numbers
      n = spoof.make(1, pkt);
      sa.inject_for_test(pkt, n, loopback(sb.port()));
    }
    return got.size() >= kBytes && spoofed >= kBudget;
  };
  EXPECT_TRUE(test::run_until(&loop, flood, 60000)) << got.size() << " of " << kBytes;
  EXPECT_EQ(got, sent);
  EXPECT_EQ(closes, 0);
  const StreamStats as = a.stats(), bs = b.stats();
  EXPECT_EQ(as.bytes_acked, kBytes);
  EXPECT_GT(as.packets_implausible + bs.packets_implausible, 0u) << "the right-address spoofs were seen and refused";
  std::fprintf(stderr, "[hostile] udx loopback: %zu bytes through %llu spoofed packets, %llu refused in the cores\n",
               got.size(), (unsigned long long)spoofed,
               (unsigned long long)(as.packets_implausible + bs.packets_implausible));
  a.destroy();
  b.destroy();
  ASSERT_TRUE(test::run_until(&loop, [&] { return finals == 2; }));
  for (Socket* s : {&sa, &sb, &evil}) EXPECT_EQ(s->close(), 0);
  test::run_until(
      &loop, [] { return false; }, 20);
  inst.reset();
  EXPECT_TRUE(test::drain_and_close(&loop));
}

}  // namespace
}  // namespace corvane::udx
