// Two ends paired through a relay on loopback: bytes both ways intact under back-pressure,
// messages forwarded as messages, early bytes held until the partner arrives, closes passed on,
// the relay's shutdown, the idle time-out and the byte budgets.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "relay_loopback.h"

namespace corvane::test {
namespace {

std::vector<uint8_t> pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  std::mt19937 rng(seed);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

// Writes `data` in 64 KiB pieces (the stream keeps what is not yet acknowledged).
void write_all(udx::Stream& s, const std::vector<uint8_t>& data) {
  for (size_t off = 0; off < data.size(); off += 65536) {
    const size_t n = std::min<size_t>(65536, data.size() - off);
    ASSERT_GE(s.write(data.data() + off, n), 0);
  }
}

const RelaySplice* only_splice(RelayLoopback& net) {
  return net.service().splice_count() == 1 ? net.service().splice(0) : nullptr;
}

TEST(RelaySplice, PairedEndsCarryBytesBothWaysIntactUnderBackPressure) {
  RelayLimits limits;
  limits.forward_window = 256 << 10;
  limits.splice_bytes_per_second = 0;
  limits.total_bytes_per_second = 0;
  RelayLoopback net(limits);
  auto* a = net.add_end();
  auto* b = net.add_end();
  ASSERT_TRUE(net.pair(*a, *b));
  EXPECT_TRUE(a->pairing.ok);
  EXPECT_NE(a->pairing.relay_stream_id, b->pairing.relay_stream_id);

  // b does not read at first: its window fills, the relay stops reading a, and a stalls.
  b->stream->read_stop();
  const auto to_b = pattern(16 << 20, 1);
  const auto to_a = pattern(2 << 20, 2);
  write_all(*a->stream, to_b);
  write_all(*b->stream, to_a);
  const RelaySplice* s = only_splice(net);
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(
      net.run_until([&] { return !s->reading(0) && s->stats().pauses > 0 && a->received.size() == to_a.size(); }));
  net.run_for(200);
  // What the relay took from a is bounded: b's receive window and the forwarding window went on
  // toward b, and at most one receive window of a's is held back.
  constexpr uint64_t kWindow = udx::kRecvWindowBytes;
  EXPECT_LE(s->stats().bytes[0], kWindow + limits.forward_window);
  EXPECT_LE(s->held(0), kWindow);
  EXPECT_FALSE(s->reading(0));

  b->stream->read_start(
      [b](udx::Stream&, const uint8_t* d, size_t n) { b->received.insert(b->received.end(), d, d + n); });
  ASSERT_TRUE(net.run_until([&] { return b->received.size() == to_b.size(); }));
  EXPECT_TRUE(b->received == to_b);
  EXPECT_TRUE(a->received == to_a);
  EXPECT_EQ(s->stats().bytes[0], to_b.size());
  EXPECT_EQ(s->stats().bytes[1], to_a.size());
}

TEST(RelaySplice, MessagesGoOnAsMessages) {
  RelayLoopback net;
  auto* a = net.add_end();
  auto* b = net.add_end();
  ASSERT_TRUE(net.pair(*a, *b));
  std::vector<std::vector<uint8_t>> sent;
  for (int i = 0; i < 20; ++i) {
    sent.push_back(pattern(100 + 50 * static_cast<size_t>(i), 10 + i));
    ASSERT_EQ(a->stream->send(sent.back().data(), sent.back().size()), 0);
  }
  const uint8_t back[] = {1, 2, 3};
  ASSERT_EQ(b->stream->send(back, sizeof back), 0);
  // Unreliable: a message may be lost, but none is changed, merged or turned into stream bytes.
  net.run_until([&] { return b->messages.size() == sent.size() && a->messages.size() == 1; }, 3000);
  EXPECT_GE(b->messages.size(), sent.size() - 2);
  for (const auto& m : b->messages) EXPECT_NE(std::find(sent.begin(), sent.end(), m), sent.end());
  EXPECT_TRUE(b->received.empty());
  ASSERT_LE(a->messages.size(), 1u);
  if (!a->messages.empty()) {
    EXPECT_EQ(a->messages[0], std::vector<uint8_t>(back, back + 3));
  }
}

TEST(RelaySplice, BytesSentBeforeThePartnerArrivesAreDelivered) {
  RelayLoopback net;
  auto* a = net.add_end();
  auto* b = net.add_end();
  const Key32 token = make_relay_token();
  net.ask(*a, token, true);
  ASSERT_TRUE(net.run_until([&] { return a->answered; }));
  EXPECT_EQ(a->pairing.status, RelayStatus::kWaiting);
  const auto hello = pattern(3000, 7);
  write_all(*a->stream, hello);  // the relay's stream for a holds these until b is in
  net.run_for(100);
  net.ask(*b, token, false);
  ASSERT_TRUE(net.run_until([&] { return b->received.size() == hello.size(); }));
  EXPECT_EQ(b->pairing.status, RelayStatus::kPaired);
  EXPECT_TRUE(b->received == hello);
}

TEST(RelaySplice, ACloseAtEitherEndOrAtTheRelayReachesBothEnds) {
  enum class Who { kA, kB, kRelay };
  for (Who who : {Who::kA, Who::kB, Who::kRelay}) {
    SCOPED_TRACE(static_cast<int>(who));
    RelayLoopback net;
    auto* a = net.add_end();
    auto* b = net.add_end();
    ASSERT_TRUE(net.pair(*a, *b));
    const auto bytes = pattern(100000, 3);
    write_all(*a->stream, bytes);
    ASSERT_TRUE(net.run_until([&] { return b->received.size() == bytes.size(); }));
    if (who == Who::kA) a->stream->destroy();
    if (who == Who::kB) b->stream->destroy();
    if (who == Who::kRelay) net.service().shutdown();
    ASSERT_TRUE(net.run_until([&] { return a->closed && b->closed && net.service().splice_count() == 0; }, 5000));
    // The end that did not close itself sees the relay's DESTROY.
    if (who != Who::kA) {
      EXPECT_EQ(a->close_status, udx::CloseStatus::kReset);
    }
    if (who != Who::kB) {
      EXPECT_EQ(b->close_status, udx::CloseStatus::kReset);
    }
    if (who != Who::kRelay) {
      EXPECT_EQ(net.service().stats().splices_ended, 1u);
      EXPECT_EQ(net.service().table().spent_count(), 1);
    }
  }
}

TEST(RelaySplice, IdleSpliceAndLoneFirstEndTimeOut) {
  RelayLimits limits;
  limits.splice_idle_ms = 60000;
  RelayLoopback net(limits);
  net.freeze_relay_clock();
  auto* a = net.add_end();
  auto* b = net.add_end();
  auto* c = net.add_end();
  ASSERT_TRUE(net.pair(*a, *b));
  net.ask(*c, make_relay_token(), true);
  ASSERT_TRUE(net.run_until([&] { return c->answered; }));
  EXPECT_EQ(net.service().splice_count(), 2);
  net.advance_relay_clock(limits.pairing_timeout_ms);
  ASSERT_TRUE(net.run_until([&] { return net.service().splice_count() == 1; }));
  EXPECT_EQ(net.service().table().waiting_count(), 0);
  EXPECT_FALSE(a->closed);
  net.advance_relay_clock(limits.splice_idle_ms);
  ASSERT_TRUE(net.run_until([&] { return a->closed && b->closed; }, 5000));
}

TEST(RelaySplice, ByteBudgetsHold) {
  struct Case {
    const char* name;
    uint64_t splice_rate;
    uint64_t total_rate;
  } cases[] = {{"per splice", 1u << 20, 0}, {"in all", 0, 1u << 20}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RelayLimits limits;
    limits.splice_bytes_per_second = c.splice_rate;
    limits.total_bytes_per_second = c.total_rate;
    limits.burst_ms = 250;
    const uint64_t rate = 1u << 20;
    const uint64_t burst = rate / 4;
    RelayLoopback net(limits);
    net.freeze_relay_clock();
    auto* a = net.add_end();
    auto* b = net.add_end();
    ASSERT_TRUE(net.pair(*a, *b));
    const RelaySplice* s = only_splice(net);
    ASSERT_NE(s, nullptr);
    const auto data = pattern(1 << 20, 5);
    write_all(*a->stream, data);
    // With the clock stopped, one burst goes through and no more.
    ASSERT_TRUE(net.run_until([&] { return b->received.size() == burst; }));
    net.run_for(100);
    EXPECT_EQ(b->received.size(), burst);
    // Messages find the budget spent.
    const uint8_t m[10] = {};
    a->stream->send(m, sizeof m);
    ASSERT_TRUE(net.run_until([&] { return s->stats().messages_dropped == 1; }, 3000));
    // Each 50 ms of clock lets 50 ms of rate through, until everything has arrived.
    uint64_t elapsed = 0;
    while (b->received.size() < data.size() && elapsed < 2000) {
      net.advance_relay_clock(50);
      elapsed += 50;
      const uint64_t allowed = std::min<uint64_t>(burst + rate * elapsed / 1000, data.size());
      ASSERT_TRUE(net.run_until([&] { return b->received.size() == allowed; })) << b->received.size() << " " << allowed;
    }
    EXPECT_TRUE(b->received == data);
    EXPECT_EQ(elapsed, (data.size() - burst) * 1000 / rate);
  }
}

}  // namespace
}  // namespace corvane::test
