// Datagram routing between a socket and its streams, driven by injected datagrams and a send tap:
// no network, but a real libuv loop for the streams' timers.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "udx/loop_helpers.h"
#include "udx/udx.h"

namespace corvane::udx {
namespace {

using test::drain_and_close;
using test::run_until;

const IPv4Address kPeer = IPv4Address::from(127, 0, 0, 1, 5000);
const IPv4Address kStranger = IPv4Address::from(127, 0, 0, 9, 5000);

// Builds a datagram as the remote side would send it. The payload is measured with strlen, so it
// cannot contain a zero byte; the id is the receiving stream's local id, not the remote id given
// to connect.
std::vector<uint8_t> packet(uint8_t type, uint32_t id, uint32_t seq, const char* payload = "") {
  std::vector<uint8_t> d(kHeaderSize + std::strlen(payload));
  PacketHeader h;
  h.type = type;
  h.stream_id = id;
  h.window = 1 << 20;
  h.seq = seq;
  encode_header(h, d.data());
  std::memcpy(d.data() + kHeaderSize, payload, std::strlen(payload));
  return d;
}

// Keeps one socket whose output lands in sent_ and sent_to_ through the tap, while datagrams that
// no stream claims land in other_. Tests inject input and then run the loop, because stream work
// may finish only there.
class RoutingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(uv_loop_init(&loop_), 0);
    inst_ = std::make_unique<Instance>(&loop_);
    ASSERT_EQ(sock_.init(*inst_), 0);
    sock_.set_send_tap_for_test([this](const uint8_t* d, size_t n, const IPv4Address& to, int) {
      sent_.emplace_back(d, d + n);
      sent_to_.push_back(to);
      return 0;
    });
    sock_.recv_start(
        [this](Socket&, const uint8_t* d, size_t n, const IPv4Address&) { other_.emplace_back(d, d + n); });
  }
  // The order matters: a socket with a connected stream refuses to close with -EBUSY, so the
  // streams are destroyed and their final callbacks awaited first. Only then can the socket close,
  // the instance go and the loop be drained.
  void TearDown() override {
    for (Stream* s : {&a_, &b_}) {
      // Streams that a test body has already destroyed are skipped, since a second destroy answers
      // -EINVAL.
      if (s->state() == StreamState::kIdle || s->state() == StreamState::kConnected) s->destroy();
    }
    run_until(
        &loop_, [&] { return finals_ == inited_; }, 2000);
    EXPECT_EQ(sock_.close(), 0);
    // The predicate is never true, so this simply runs the loop for the whole limit and lets the
    // close settle before the instance is released.
    run_until(
        &loop_, [] { return false; }, 10);
    inst_.reset();
    EXPECT_TRUE(drain_and_close(&loop_));
  }
  // Both streams share statuses_, finals_ and read_, so a test using two of them cannot tell from
  // these which stream reported. inited_ goes up only after a successful init, which is what
  // TearDown waits for finals_ to match.
  void init(Stream& s, uint32_t id) {
    ASSERT_EQ(
        s.init(
            *inst_, id, [this](Stream&, CloseStatus st) { statuses_.push_back(st); }, [this](Stream&) { finals_++; }),
        0);
    inited_++;
    s.read_start([this](Stream&, const uint8_t* d, size_t n) { read_.append(reinterpret_cast<const char*>(d), n); });
  }
  void inject(const std::vector<uint8_t>& d, const IPv4Address& from) {
    sock_.inject_for_test(d.data(), d.size(), from);
  }

  uv_loop_t loop_;
  std::unique_ptr<Instance> inst_;
  Socket sock_;
  Stream a_, b_;
  int finals_ = 0, inited_ = 0;
  std::vector<CloseStatus> statuses_;
  std::string read_;
  std::vector<std::vector<uint8_t>> sent_, other_;
  std::vector<IPv4Address> sent_to_;
};

TEST_F(RoutingTest, OnlyTheConnectedAddressReachesAStream) {
  init(a_, 1);
  // The stream receives under its own id 1 and sends under the remote id 7, so injected packets
  // carry 1 and captured ones carry 7.
  ASSERT_EQ(a_.connect(sock_, 7, kPeer), 0);
  // Uses the same sequence number 0 as the later genuine packet. Had the stream accepted this one,
  // the genuine one would count as a duplicate and read_ would never become "good".
  inject(packet(kData, 1, 0, "evil"), kStranger);
  inject(packet(kDestroy, 1, 0), kStranger);
  inject(packet(kDestroy, 1, 0), IPv4Address::from(127, 0, 0, 1, 5001));  // same host, other port
  run_until(
      &loop_, [] { return false; }, 20);
  EXPECT_TRUE(read_.empty());
  EXPECT_TRUE(statuses_.empty());
  EXPECT_TRUE(other_.empty()) << "a packet for a connected stream never reaches the socket callback";
  inject(packet(kData, 1, 0, "good"), kPeer);
  ASSERT_TRUE(run_until(&loop_, [&] { return read_ == "good"; }));
  ASSERT_FALSE(sent_.empty());
  EXPECT_EQ(sent_to_.back(), kPeer) << "acknowledged to the peer";
  inject(packet(kDestroy, 1, 0), kPeer);
  ASSERT_TRUE(run_until(&loop_, [&] { return finals_ == 1; }));
  ASSERT_EQ(statuses_.size(), 1u);
  EXPECT_EQ(statuses_[0], CloseStatus::kReset);
}

TEST_F(RoutingTest, EarlyPacketsAreHeldUpToTheBoundAndOnlyFromThePeer) {
  init(a_, 1);
  std::string expect;
  inject(packet(kData, 1, 0, "X"), kStranger);  // held, then discarded at connect: wrong sender
  // The stranger's packet already holds one slot, so of these kMaxHeldPackets + 6 packets the
  // first kMaxHeldPackets - 1 fit and the last 7 are dropped. Nobody resends them, so the stream
  // reads exactly the numbers 0 to kMaxHeldPackets - 2.
  for (uint32_t seq = 0; seq < kMaxHeldPackets + 6; seq++) {
    std::string p = std::to_string(seq) + ",";
    inject(packet(kData, 1, seq, p.c_str()), kPeer);
    if (seq < kMaxHeldPackets - 1) expect += p;  // one slot went to the stranger
  }
  EXPECT_TRUE(other_.empty());
  EXPECT_TRUE(read_.empty());
  ASSERT_EQ(a_.connect(sock_, 7, kPeer), 0);
  EXPECT_TRUE(read_.empty()) << "held packets are delivered from the loop, not inside connect";
  ASSERT_TRUE(run_until(&loop_, [&] { return read_.size() >= expect.size(); }));
  EXPECT_EQ(read_, expect);
}

TEST_F(RoutingTest, OtherDatagramsGoToTheSocketCallback) {
  init(a_, 1);
  init(b_, 2);
  Socket second;
  ASSERT_EQ(second.init(*inst_), 0);
  second.set_send_tap_for_test([](const uint8_t*, size_t, const IPv4Address&, int) { return 0; });
  ASSERT_EQ(b_.connect(second, 8, kPeer), 0);
  ASSERT_EQ(a_.connect(sock_, 7, kPeer), 0);
  std::vector<uint8_t> short_one = packet(kData, 1, 0);
  // One byte less than the 20-byte header.
  short_one.resize(19);
  std::vector<uint8_t> bad_version = packet(kData, 1, 0, "v");
  bad_version[1] = 2;
  const std::vector<std::vector<uint8_t>> cases = {
      {0x00},                          // hole-punch probe
      {0x13, 1, 2, 3},                 // DHT-like
      short_one,                       // too short for a stream packet
      bad_version,                     // not our version
      packet(kData, 99, 0, "nobody"),  // unknown id
      packet(kData, 2, 0, "there"),    // a stream connected on another socket
  };
  for (const auto& c : cases) inject(c, kPeer);
  // Compares order and content at once: each datagram must reach the callback whole, header
  // included, exactly once.
  EXPECT_EQ(other_, cases);
  EXPECT_TRUE(read_.empty());
  // A socket without a receive callback still serves its streams (a punched birthday socket).
  second.recv_stop();
  // The length is the header plus the 8 letters of the payload and must change with it. The
  // temporary vector lives until the end of this statement, so the pointer is valid during the
  // call.
  second.inject_for_test(packet(kData, 2, 0, "birthday").data(), kHeaderSize + 8, kPeer);
  ASSERT_TRUE(run_until(&loop_, [&] { return read_ == "birthday"; }));
  // The connected stream b_ still pins the socket. Close succeeds only after b_ is destroyed and
  // its final callback has run.
  EXPECT_EQ(second.close(), -EBUSY);
  b_.destroy();
  ASSERT_TRUE(run_until(&loop_, [&] { return finals_ == 1; }));
  EXPECT_EQ(second.close(), 0);
  run_until(
      &loop_, [] { return false; }, 10);
}

TEST_F(RoutingTest, CallbacksMayDestroyTheStreamFromInside) {
  init(a_, 1);
  ASSERT_EQ(a_.connect(sock_, 7, kPeer), 0);
  int reads = 0;
  // Replaces the read callback that init installed, so read_ stays empty in this test.
  a_.read_start([&](Stream& s, const uint8_t*, size_t) {
    reads++;
    EXPECT_EQ(s.destroy(), 0);
    EXPECT_EQ(s.destroy(), -EINVAL);
    EXPECT_EQ(s.write(std::vector<uint8_t>{1}), -EPIPE);
  });
  inject(packet(kData, 1, 1, "second"), kPeer);  // held out of order
  inject(packet(kData, 1, 0, "first"), kPeer);   // delivers both; the first read destroys
  ASSERT_TRUE(run_until(&loop_, [&] { return finals_ == 1; }));
  EXPECT_EQ(reads, 1) << "nothing is delivered after destroy";
  ASSERT_EQ(statuses_.size(), 1u);
  // A local destroy reports kNormal, while a kDestroy packet from the peer reports kReset.
  EXPECT_EQ(statuses_[0], CloseStatus::kNormal);
  ASSERT_FALSE(sent_.empty());
  PacketView v;
  ASSERT_EQ(decode_packet(sent_.back().data(), sent_.back().size(), &v), DecodeError::kOk);
  EXPECT_EQ(v.header.type, kDestroy);
  EXPECT_EQ(v.header.stream_id, 7u);
}

}  // namespace
}  // namespace corvane::udx

namespace corvane::udx {
namespace {

// Two sockets wired to each other through their taps, with a kernel queue that is often full:
// streams must wait for writability and carry on, and queued raw datagrams still complete.
TEST(BlockedQueueTest, StreamsAndRawSendsSurviveAFullKernelQueue) {
  uv_loop_t loop;
  ASSERT_EQ(uv_loop_init(&loop), 0);
  {
    Instance inst(&loop);
    Socket sa, sb;
    ASSERT_EQ(sa.init(inst), 0);
    ASSERT_EQ(sb.init(inst), 0);
    const IPv4Address addr_a = IPv4Address::from(127, 0, 0, 1, 1111), addr_b = IPv4Address::from(127, 0, 0, 1, 2222);
    struct Wire {
      std::vector<std::vector<uint8_t>> to_a, to_b;
      uint32_t x = 12345;
      int refused = 0;
      // A fixed seed makes the refusals repeat in each run for the same sequence of calls. The
      // first call turns 12345 into 3554416254, whose bit 16 is 0, so the first send gets through.
      bool full() { return (x = x * 1103515245u + 12345u) >> 16 & 1; }  // about half the time
    } wire;
    sa.set_send_tap_for_test([&](const uint8_t* d, size_t n, const IPv4Address&, int) {
      // The comma counts the refusal and then returns -EAGAIN, the answer of a full queue. Only sa
      // is throttled; sb always sends.
      if (wire.full()) return wire.refused++, -EAGAIN;
      wire.to_b.emplace_back(d, d + n);
      return 0;
    });
    sb.set_send_tap_for_test([&](const uint8_t* d, size_t n, const IPv4Address&, int) {
      wire.to_a.emplace_back(d, d + n);
      return 0;
    });
    int raw_done = 0;
    // Arrivals count 100 and completed sends count 1, so five of each give 5 * 100 + 5 = 505. A
    // datagram that completes without arriving, or the reverse, cannot reach that sum.
    sb.recv_start([&](Socket&, const uint8_t*, size_t n, const IPv4Address&) { raw_done += n == 3 ? 100 : 0; });
    Stream a, b;
    int finals = 0;
    ASSERT_EQ(a.init(inst, 1, nullptr, [&](Stream&) { finals++; }), 0);
    ASSERT_EQ(b.init(inst, 2, nullptr, [&](Stream&) { finals++; }), 0);
    ASSERT_EQ(a.connect(sa, 2, addr_b), 0);
    ASSERT_EQ(b.connect(sb, 1, addr_a), 0);
    std::string got;
    b.read_start([&](Stream&, const uint8_t* d, size_t n) { got.append(reinterpret_cast<const char*>(d), n); });
    std::string sent;
    for (int i = 0; i < 2000; i++) sent += "chunk " + std::to_string(i) + " of a transfer through a full queue; ";
    ASSERT_GT(a.write(reinterpret_cast<const uint8_t*>(sent.data()), sent.size()), 0);
    for (int i = 0; i < 5; i++) {
      ASSERT_EQ(sa.send(addr_b, std::vector<uint8_t>{7, 7, 7}, 0, [&](Socket&, int st) { raw_done += st == 0; }), 0);
    }
    // Acts as the network each time run_until evaluates its predicate. The queues are moved out
    // before injecting because an injected packet can make a stream send, and the taps would then
    // append to a vector being iterated. What they append waits for the next round.
    auto deliver = [&] {
      auto to_a = std::move(wire.to_a), to_b = std::move(wire.to_b);
      wire.to_a.clear();
      wire.to_b.clear();
      for (auto& d : to_b) sb.inject_for_test(d.data(), d.size(), addr_a);
      for (auto& d : to_a) sa.inject_for_test(d.data(), d.size(), addr_b);
      return got.size() == sent.size() && raw_done == 505;
    };
    ASSERT_TRUE(test::run_until(&loop, deliver, 20000)) << got.size() << " of " << sent.size() << ", raw " << raw_done;
    EXPECT_EQ(got, sent);
    EXPECT_GT(wire.refused, 10);
    EXPECT_EQ(sa.send_errors(), 0u) << "a full queue delays packets, it does not drop them";
    a.destroy();
    b.destroy();
    // Delivery has to go on while the streams shut down, so the comma runs it and then tests only
    // the final callbacks.
    ASSERT_TRUE(test::run_until(&loop, [&] { return deliver(), finals == 2; }));
    EXPECT_EQ(sa.close(), 0);
    EXPECT_EQ(sb.close(), 0);
    test::run_until(
        &loop, [] { return false; }, 10);
  }
  EXPECT_TRUE(test::drain_and_close(&loop));
}

}  // namespace
}  // namespace corvane::udx
