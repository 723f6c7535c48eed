// The stream core on a simulated lossy link with a simulated clock.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

#include "udx/core_harness.h"

namespace corvane::udx {
namespace {

using test::CorePair;
using test::pattern_byte;
using testkit::LinkConfig;

// 5 ms each way makes a 10 ms round trip. Bandwidth and queue are finite, so packets can be
// dropped even with loss at 0.
LinkConfig path(double loss = 0) {
  LinkConfig c;
  c.loss = loss;
  c.delay_us = 5000;
  c.bandwidth = 50'000'000;
  c.queue_bytes = 256 * 1024;
  return c;
}

// Writes `total` pattern bytes from a to b, refilling on drain; b checks every byte in order.
struct Transfer {
  // A 1 MiB transfer takes 4 writes and a 64 MiB one takes 256.
  static constexpr size_t kChunk = 256 * 1024;
  CorePair& p;
  uint64_t total;
  uint64_t written = 0, received = 0, acked = 0;
  bool corrupt = false, saw_full = false;

  // The callbacks capture this, so a Transfer must stay at one address once it is built.
  Transfer(CorePair& pair, uint64_t bytes) : p(pair), total(bytes) {
    StreamCore::Callbacks ca;
    ca.on_drain = [this] { pump(); };
    p.a.set_callbacks(std::move(ca));
    StreamCore::Callbacks cb;
    cb.on_read = [this](const uint8_t* d, size_t n) {
      // Stream offsets are taken from received before it grows, so a lost, repeated or swapped
      // byte shows up as a mismatch. The flag stays set after the first one.
      for (size_t i = 0; i < n && !corrupt; i++) corrupt = d[i] != pattern_byte(received + i);
      received += n;
    };
    p.b.set_callbacks(std::move(cb));
    p.b.set_reading(true);
  }
  // Writes until the core answers 0, then returns and is called again by on_drain. The write that
  // gets 0 has still been accepted, so written counts it and the data must not be sent again. The
  // first call has to come from outside, since a drain follows only a full buffer.
  void pump() {
    while (written < total) {
      size_t n = size_t(std::min<uint64_t>(kChunk, total - written));
      std::vector<uint8_t> v(n);
      for (size_t i = 0; i < n; i++) v[i] = pattern_byte(written + i);
      written += n;
      // Only writes completed with status 0 count as acknowledged, so a cancelled write keeps
      // done() from turning true.
      int r = p.a.write(std::move(v), [this, n](int st) { acked += st == 0 ? n : 0; });
      ASSERT_GE(r, 0);
      if (r == 0) {
        saw_full = true;
        return;
      }
    }
  }
  // Corruption ends the run at once instead of using up the simulated time limit. Otherwise both
  // the reader and the write callbacks must have accounted for every byte.
  bool done() const { return corrupt || (received == total && acked == total); }
};

struct TransferCase {
  const char* name;
  uint64_t bytes;
  double loss;
  double reorder;
  double duplicate;
};

class CoreTransferTest : public ::testing::TestWithParam<TransferCase> {};

TEST_P(CoreTransferTest, ArrivesIntactAndInOrder) {
  const TransferCase& tc = GetParam();
  LinkConfig link = path(tc.loss);
  link.reorder = tc.reorder;
  link.reorder_delay_us = tc.reorder ? 8000 : 0;
  link.duplicate = tc.duplicate;
  CorePair p(link, 42);
  p.connect();
  Transfer t(p, tc.bytes);
  t.pump();
  // The limit is one hour of simulated time in microseconds, not of real time.
  ASSERT_TRUE(p.run_until([&] { return t.done(); }, 3600'000'000ull))
      << t.received << " of " << tc.bytes << " bytes after " << p.steps << " steps; a " << to_string(p.a.state())
      << " inflight " << p.a.bytes_in_flight() << " queued " << p.a.send_queue_bytes() << " deadline "
      << p.a.next_deadline() << " now " << p.now << "; b " << to_string(p.b.state()) << " deadline "
      << p.b.next_deadline() << "\n a: " << p.a.debug_string() << "\n b: " << p.b.debug_string();
  EXPECT_FALSE(t.corrupt);
  EXPECT_EQ(t.received, tc.bytes);
  EXPECT_EQ(p.a.state(), CoreState::kConnected);
  EXPECT_EQ(p.b.state(), CoreState::kConnected);
  StreamStats s = p.a.stats();
  EXPECT_GE(s.min_rtt_us, 10'000u);  // two 5 ms hops
  // Clean links lose only what overflows the bottleneck queue; retransmissions stay close to that.
  if (tc.reorder > 0) {
    EXPECT_GT(s.packets_spurious, 0u) << "the receiver reports needless retransmissions";
  }
  if (tc.loss == 0 && tc.reorder == 0) {
    // Allows half as many again as the link dropped, plus 4: with 10 drops, up to 10 * 3 / 2 + 4 =
    // 19 retransmissions pass.
    EXPECT_LE(s.packets_retransmitted, p.ab.dropped() * 3 / 2 + 4);
  }
  std::fprintf(stderr,
               "[ %s ] sim %.1f s, %llu steps, %llu sent, %llu retransmitted, %llu dropped by the link, %llu probes, "
               "%llu time-outs, srtt %u ms, cwnd %llu\n",
               tc.name, double(p.now - 1'000'000) / 1e6, (unsigned long long)p.steps,
               (unsigned long long)s.packets_sent, (unsigned long long)s.packets_retransmitted,
               (unsigned long long)p.ab.dropped(), (unsigned long long)s.probes, (unsigned long long)s.timeouts, s.srtt,
               (unsigned long long)s.cwnd);
}

constexpr uint64_t MiB = 1 << 20;
INSTANTIATE_TEST_SUITE_P(Links, CoreTransferTest,
                         ::testing::Values(TransferCase{"1MiB_clean", 1 * MiB, 0, 0, 0},
                                           TransferCase{"1MiB_loss1", 1 * MiB, 0.01, 0, 0},
                                           TransferCase{"1MiB_loss10", 1 * MiB, 0.10, 0, 0},
                                           TransferCase{"1MiB_loss30", 1 * MiB, 0.30, 0, 0},
                                           TransferCase{"1MiB_reorder_dup", 1 * MiB, 0.01, 0.2, 0.05},
                                           TransferCase{"64MiB_clean", 64 * MiB, 0, 0, 0},
                                           TransferCase{"64MiB_loss1", 64 * MiB, 0.01, 0, 0},
                                           TransferCase{"64MiB_loss10", 64 * MiB, 0.10, 0, 0},
                                           TransferCase{"64MiB_loss30", 64 * MiB, 0.30, 0, 0},
                                           TransferCase{"64MiB_reorder", 64 * MiB, 0, 0.1, 0.01}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvane::udx

namespace corvane::udx {
namespace {

using test::CorePair;
using testkit::LinkConfig;

LinkConfig plain_path() {
  LinkConfig c;
  c.delay_us = 5000;
  return c;
}

// Counting the calls, rather than keeping a flag, lets a test catch a second close callback.
struct Closes {
  int count = 0;
  CloseStatus status = CloseStatus::kNormal;
  uint64_t at = 0;
};

// Takes the callbacks by value so a caller can add others, but on_close is always overwritten. The
// clock is passed by pointer because it must be read when the close happens, not when the watch is
// set.
void watch_close(StreamCore& c, Closes* out, const uint64_t* now, StreamCore::Callbacks cb = {}) {
  cb.on_close = [out, now](CloseStatus s) {
    out->count++;
    out->status = s;
    out->at = *now;
  };
  c.set_callbacks(std::move(cb));
}

TEST(StreamCoreTest, VanishedPeerTimesOutInBoundedTime) {
  struct Case {
    const char* name;
    bool with_data;
    // The idle case may take up to 10 s until the heartbeat and then 20 s without an answer, 30 s
    // in all; 1 s of slack gives 31 s.
    uint64_t min_us, max_us;  // from the moment the peer vanished
  };
  // With data in flight: 20 s after the first unanswered packet. Idle with a 10 s keepalive: the
  // heartbeat goes out within 10 s, then 20 s more.
  for (Case c : {Case{"data", true, 20'000'000, 21'000'000}, Case{"idle", false, 20'000'000, 31'000'000}}) {
    CorePair p(plain_path(), 7);
    Closes a;
    watch_close(p.a, &a, &p.now);
    p.a.set_keepalive_us(10'000'000);
    p.b.set_keepalive_us(10'000'000);
    p.connect();
    p.b.set_reading(true);
    ASSERT_GT(p.a.write(std::vector<uint8_t>(5000, 1), {}), 0);
    // All data must be acknowledged before the peer vanishes. Leftover packets in flight would
    // start the time-out themselves and turn the idle case into the data case.
    ASSERT_TRUE(p.run_until([&] { return p.a.bytes_in_flight() == 0 && p.a.send_queue_bytes() == 0; }, 1'000'000));
    p.run_until([] { return false; }, 3'000'000);
    uint64_t vanished = p.now;
    p.b_vanished = true;
    if (c.with_data) {
      ASSERT_GT(p.a.write(std::vector<uint8_t>(5000, 2), {}), 0);
    }
    ASSERT_TRUE(p.run_until([&] { return a.count > 0; }, 60'000'000)) << c.name;
    EXPECT_EQ(a.count, 1) << c.name;
    EXPECT_EQ(a.status, CloseStatus::kTimeout) << c.name;
    EXPECT_GE(a.at - vanished, c.min_us) << c.name;
    EXPECT_LE(a.at - vanished, c.max_us) << c.name;
    EXPECT_EQ(p.a.state(), CoreState::kClosed);
  }
}

TEST(StreamCoreTest, AStreamThatOnlySendsMessagesStillNoticesAVanishedPeer) {
  CorePair p(plain_path(), 15);
  Closes a;
  watch_close(p.a, &a, &p.now);
  p.a.set_keepalive_us(10'000'000);
  p.connect();
  p.b_vanished = true;
  uint8_t out[kMaxDatagram];
  const uint8_t msg[16] = {1};
  uint64_t start = p.now;
  // A game sending unreliable updates every 50 ms; nobody acknowledges them.
  while (a.count == 0 && p.now - start < 60'000'000) {
    // make_message only writes the datagram into out and returns its length, so the test puts it
    // on the link itself.
    int n = p.a.make_message(msg, sizeof msg, out, p.now);
    if (n > 0) p.ab.send(out, size_t(n), p.now);
    // Moves the clock on by 50 ms. If these sends postponed the heartbeat, it would never go out,
    // because 50 ms is far below the 10 s keepalive, and the dead peer would go unnoticed.
    p.run_until([] { return false; }, 50'000);
  }
  EXPECT_EQ(a.status, CloseStatus::kTimeout);
  EXPECT_GE(p.now - start, 20'000'000u);
  EXPECT_LE(p.now - start, 31'000'000u);
}

TEST(StreamCoreTest, IdleStreamsKeepEachOtherAliveWithHeartbeatsOnly) {
  CorePair p(plain_path(), 8);
  Closes a, b;
  watch_close(p.a, &a, &p.now);
  watch_close(p.b, &b, &p.now);
  p.a.set_keepalive_us(10'000'000);
  p.b.set_keepalive_us(10'000'000);
  p.connect();
  p.flush();
  // Idle: the only timer is the keepalive, so an hour takes a few hundred events.
  EXPECT_EQ(p.a.next_deadline(), p.now + 10'000'000);
  uint64_t steps = p.steps;
  p.run_until([] { return false; }, 3600'000'000ull);
  EXPECT_EQ(a.count + b.count, 0);
  EXPECT_LT(p.steps - steps, 2000u);
  // One heartbeat every 10 s makes about 360 in an hour, so 300 leaves a margin.
  EXPECT_GT(p.ab.sent(), 300u);
}

TEST(StreamCoreTest, DestroySendsDestroyAndThePeerClosesWithReset) {
  CorePair p(plain_path(), 9);
  Closes a, b;
  watch_close(p.a, &a, &p.now);
  watch_close(p.b, &b, &p.now);
  p.connect();
  int cancelled = 0;
  // The clock does not advance between this write and the destroy, so no acknowledgement can
  // arrive and the callback must get -ECANCELED, exactly once.
  ASSERT_GT(p.a.write(std::vector<uint8_t>(100, 1), [&](int st) { cancelled += st == -ECANCELED; }), 0);
  p.a.destroy();
  EXPECT_EQ(p.a.write(std::vector<uint8_t>(1, 1), {}), -EPIPE);
  ASSERT_TRUE(p.run_until([&] { return b.count > 0; }, 1'000'000));
  EXPECT_EQ(a.status, CloseStatus::kNormal);
  EXPECT_EQ(b.status, CloseStatus::kReset);
  EXPECT_EQ(cancelled, 1);
  // A closed core must ask for no further timer on either side, or its owner would keep waking for
  // it.
  EXPECT_EQ(p.a.next_deadline(), kNever);
  EXPECT_EQ(p.b.next_deadline(), kNever);
}

TEST(StreamCoreTest, BackPressureAnswersZeroThenDrains) {
  CorePair p(plain_path(), 10);
  int drains = 0;
  StreamCore::Callbacks ca, cb;
  ca.on_drain = [&] { drains++; };
  cb.on_read = [](const uint8_t*, size_t) {};
  p.a.set_callbacks(std::move(ca));
  p.b.set_callbacks(std::move(cb));
  p.connect();
  p.b.set_reading(true);
  int r = 1;
  size_t writes = 0;
  // The cap stops the loop at 62.5 MiB if the core never reports a full buffer.
  while (r > 0 && writes < 1000) {
    r = p.a.write(std::vector<uint8_t>(64 * 1024, 3), {});
    writes++;
  }
  EXPECT_EQ(r, 0) << "the window fills";
  // The write that brings the queue exactly to the limit is the one answered with 0, and its bytes
  // are queued too. This equality holds only while kSendBufferBytes is a multiple of 64 KiB.
  EXPECT_EQ(writes * 64 * 1024, kSendBufferBytes);
  EXPECT_EQ(drains, 0);
  ASSERT_TRUE(p.run_until([&] { return drains == 1; }, 10'000'000)) << p.a.debug_string();
  // The drain waits until less than half the buffer is in use, so a writer gets room for many
  // writes rather than a wake-up per acknowledgement.
  EXPECT_LT(p.a.send_queue_bytes(), kSendBufferBytes / 2);
  EXPECT_GT(p.a.write(std::vector<uint8_t>(100, 4), {}), 0);
  p.run_until([] { return false; }, 5'000'000);
  // The small write after the drain never fills the buffer, so its completion must not cause a
  // second drain.
  EXPECT_EQ(drains, 1) << "drain fires once per full window";
}

TEST(StreamCoreTest, UnreadBytesCloseTheWindowAndFlowOnceReadingStarts) {
  CorePair p(plain_path(), 11);
  uint64_t got = 0;
  StreamCore::Callbacks cb;
  cb.on_read = [&](const uint8_t*, size_t n) { got += n; };
  p.b.set_callbacks(std::move(cb));
  p.connect();
  // 1 MiB more than the receiver will hold, so some data must wait at the sender. The loop writes
  // whole 256 KiB chunks, so the final equality needs the window to be a multiple of that size.
  const size_t total = kRecvWindowBytes + (1 << 20);
  // The results are ignored on purpose: an answer of 0 still means the chunk was queued.
  for (size_t off = 0; off < total; off += 256 * 1024) p.a.write(std::vector<uint8_t>(256 * 1024, 5), {});
  p.run_until([] { return false; }, 5'000'000);
  EXPECT_EQ(p.b.advertised_window(), 0u);
  EXPECT_EQ(p.b.pending_read_bytes(), kRecvWindowBytes);
  EXPECT_EQ(p.a.bytes_in_flight(), 0u) << "nothing in flight against a closed window";
  // 25 s is longer than the 20 s after which an unanswered peer is given up, so the stream
  // survives only if the probes are sent and answered.
  p.run_until([] { return false; }, 25'000'000);
  EXPECT_EQ(p.a.state(), CoreState::kConnected) << "window probes keep the stream alive";
  p.b.set_reading(true);
  ASSERT_TRUE(p.run_until([&] { return got == total; }, 10'000'000));
}

TEST(StreamCoreTest, MessagesArriveWholeOrNotAtAll) {
  LinkConfig link = plain_path();
  link.loss = 0.3;
  link.duplicate = 0.05;
  link.reorder = 0.2;
  link.reorder_delay_us = 5000;
  CorePair p(link, 12);
  std::vector<std::vector<uint8_t>> got;
  StreamCore::Callbacks cb;
  cb.on_message = [&](const uint8_t* d, size_t n) { got.emplace_back(d, d + n); };
  p.b.set_callbacks(std::move(cb));
  uint8_t out[kMaxDatagram];
  EXPECT_EQ(p.a.make_message(out, 1, out, p.now), -ENOTCONN);
  p.connect();
  EXPECT_EQ(p.a.make_message(out, kMaxPayload + 1, out, p.now), -EMSGSIZE);
  const int kCount = 1000;
  for (int i = 0; i < kCount; i++) {
    // Lengths run from 4, room for the index, up to kMaxPayload: the remainder is at most
    // kMaxPayload - 4. Message 0 has 4 bytes and message 1 has 4 + 37 = 41.
    size_t len = 4 + size_t(i * 37) % (kMaxPayload - 3);
    std::vector<uint8_t> m(len, uint8_t(i));
    // The index travels in the first 4 bytes, so the receiver can work out the expected length and
    // fill without knowing which messages were lost or in what order they came.
    std::memcpy(m.data(), &i, 4);
    int n = p.a.make_message(m.data(), m.size(), out, p.now);
    ASSERT_EQ(n, int(kHeaderSize + len));
    p.ab.send(out, size_t(n), p.now);
    // Spaces the sends 100 us apart by moving the clock directly; the 1000 messages cover 0.1 s
    // and are delivered by the run below.
    p.now += 100;
  }
  p.run_until([] { return false; }, 1'000'000);
  // With 30 % loss about 700 of 1000 messages get through. Reaching 1000 would mean that lost
  // messages were being resent, which this kind of traffic must not do.
  EXPECT_GT(got.size(), size_t(kCount / 2));
  EXPECT_LT(got.size(), size_t(kCount));
  for (const auto& m : got) {
    ASSERT_GE(m.size(), 4u);
    int i;
    std::memcpy(&i, m.data(), 4);
    ASSERT_EQ(m.size(), 4 + size_t(i * 37) % (kMaxPayload - 3));
    for (size_t k = 4; k < m.size(); k++) ASSERT_EQ(m[k], uint8_t(i));
  }
}

TEST(StreamCoreTest, RttFiguresFollowThePath) {
  LinkConfig link = plain_path();
  link.delay_us = 20000;
  CorePair p(link, 13);
  p.connect();
  p.b.set_reading(true);
  StreamStats before = p.a.stats();
  EXPECT_EQ(before.srtt, 0u);
  EXPECT_EQ(before.rto, 1000u) << "initial time-out before any sample";
  for (int i = 0; i < 20; i++) {
    p.a.write(std::vector<uint8_t>(100, 6), {});
    // Waiting for each write to be acknowledged before the next gives the estimator separate round
    // trips with no queueing delay between them.
    p.run_until([&] { return p.a.send_queue_bytes() == 0; }, 1'000'000);
  }
  StreamStats s = p.a.stats();
  // 20 ms each way makes 40; these fields are in milliseconds, unlike min_rtt_us.
  EXPECT_EQ(s.min_rtt, 40u);
  EXPECT_NEAR(double(s.srtt), 40.0, 1.0);
  EXPECT_LE(s.rttvar, 5u);
  EXPECT_EQ(s.rto, 200u) << "floor of the time-out";
}

TEST(StreamCoreTest, GarbageAndForeignAcksChangeNothing) {
  CorePair p(plain_path(), 14);
  Closes a;
  watch_close(p.a, &a, &p.now);
  p.connect();
  p.b.set_reading(true);
  uint8_t pkt[64] = {};
  PacketHeader h;
  h.stream_id = 1;
  h.type = kSack;
  h.ack = 1000;  // acknowledges packets never sent
  encode_header(h, pkt);
  p.a.on_datagram(pkt, 20, p.now);
  // Seven bytes cannot hold even the 20-byte header.
  p.a.on_datagram(pkt, 7, p.now);
  h.ack = 0;
  // The 30-byte datagram has only 10 bytes after its header, so an offset of 200 points outside
  // it.
  h.data_offset = 200;  // past the end
  encode_header(h, pkt);
  p.a.on_datagram(pkt, 30, p.now);
  EXPECT_EQ(a.count, 0);
  // A normal write shows that the bad input left no trace: had the acknowledgement of 1000 been
  // recorded, the numbering of these fresh packets could be misjudged.
  ASSERT_GT(p.a.write(std::vector<uint8_t>(3000, 7), {}), 0);
  ASSERT_TRUE(p.run_until([&] { return p.a.send_queue_bytes() == 0; }, 2'000'000));
  EXPECT_EQ(p.a.stats().packets_retransmitted, 0u);
}

}  // namespace
}  // namespace corvane::udx
