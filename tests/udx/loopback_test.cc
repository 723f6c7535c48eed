// Real sockets on loopback, with the libuv loop in the test thread.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "udx/loop_helpers.h"
#include "udx/udx.h"

namespace corvane::udx {
namespace {

using test::drain_and_close;
using test::run_until;

IPv4Address loopback(uint16_t port) { return IPv4Address::from(127, 0, 0, 1, port); }

// The loop and the instance belong to the fixture, while sockets and streams are locals of the
// test body, so they go out of scope before TearDown runs.
class LoopbackTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(uv_loop_init(&loop_), 0); }
  void TearDown() override {
    // The instance goes first, while the loop still exists. The drain then turns the loop so that
    // pending closes can finish, and uv_loop_close fails if a handle is left.
    inst_.reset();
    EXPECT_TRUE(drain_and_close(&loop_)) << "handles left on the loop";
  }
  uv_loop_t loop_;
  std::unique_ptr<Instance> inst_ = std::make_unique<Instance>(&loop_);
};

TEST_F(LoopbackTest, BindReportsPortAndRefusesAPortInUse) {
  Socket a, b;
  ASSERT_EQ(a.init(*inst_), 0);
  ASSERT_EQ(b.init(*inst_), 0);
  EXPECT_EQ(a.port(), 0);
  ASSERT_EQ(a.bind(0), 0);
  EXPECT_NE(a.port(), 0);
  EXPECT_EQ(b.bind(a.port()), -EADDRINUSE);
  int closed = 0;
  EXPECT_EQ(a.close([&](Socket&) { closed++; }), 0);
  EXPECT_EQ(b.close([&](Socket&) { closed++; }), 0);
  // Both closes have already returned 0, but the count moves only once the loop turns. The wait
  // below also keeps the captured counter and sockets alive until both callbacks have run.
  EXPECT_EQ(closed, 0) << "close callbacks run from the loop";
  EXPECT_TRUE(run_until(&loop_, [&] { return closed == 2; }));
}

// A plain socket that reports the TTL of what it receives.
struct TtlReceiver {
  int fd = -1;
  uint16_t port = 0;
  TtlReceiver() {
    fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    int one = 1;
    setsockopt(fd, IPPROTO_IP, IP_RECVTTL, &one, sizeof one);
    // A lost datagram makes recvmsg fail after five seconds instead of blocking the test forever.
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    // The bind left sin_port at zero, so the kernel chose a free port; getsockname reads it back.
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
  }
  ~TtlReceiver() { ::close(fd); }
  // Returns the TTL of the next datagram, or -1.
  int receive_ttl(std::vector<uint8_t>* bytes) {
    uint8_t buf[2048];
    // The CMSG macros treat this buffer as cmsghdr records, so it needs their alignment.
    alignas(cmsghdr) uint8_t control[64];
    iovec iov{buf, sizeof buf};
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    ssize_t n = recvmsg(fd, &m, 0);
    if (n < 0) return -1;
    bytes->assign(buf, buf + n);
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TTL) {
        int ttl;
        // Copied rather than dereferenced, because CMSG_DATA is not guaranteed to be aligned for
        // an int.
        std::memcpy(&ttl, CMSG_DATA(c), sizeof ttl);
        return ttl;
      }
    }
    // A datagram that carries no TTL record also gives -1, but by then its bytes have been stored.
    return -1;
  }
};

TEST_F(LoopbackTest, SendWithTtlAndCompletion) {
  TtlReceiver rx;
  Socket s;
  ASSERT_EQ(s.init(*inst_), 0);
  ASSERT_EQ(s.bind(0), 0);
  std::vector<uint8_t> got;
  struct Case {
    int ttl;
    int expect;
  };
  // TTL 0 selects the default, expected to be 64. Running it after 5 also shows that one send's
  // TTL does not stick to the next.
  for (Case c : {Case{1, 1}, Case{5, 5}, Case{0, 64}, Case{255, 255}}) {
    int done = -100;
    ASSERT_EQ(s.send(loopback(rx.port), std::vector<uint8_t>{0x00}, c.ttl, [&](Socket&, int st) { done = st; }), 0);
    EXPECT_EQ(done, -100) << "completion must not run inside send";
    // This blocks the test thread without turning the loop, so it succeeds only if send has
    // already handed the datagram to the kernel. Only the completion waits for the loop.
    EXPECT_EQ(rx.receive_ttl(&got), c.expect);
    EXPECT_EQ(got, std::vector<uint8_t>{0x00});
    EXPECT_TRUE(run_until(&loop_, [&] { return done == 0; }));
  }
  bool called = false;
  EXPECT_EQ(s.send(loopback(rx.port), std::vector<uint8_t>{1}, 256, [&](Socket&, int) { called = true; }), -EINVAL);
  // The last argument is the TTL: -1 lies just below the accepted range, as 256 above lies just
  // beyond it.
  EXPECT_EQ(s.send(loopback(rx.port), nullptr, 0, -1), -EINVAL);
  // The condition is never true, so this simply turns the loop for about 20 ms, giving a wrong
  // completion time to appear.
  run_until(
      &loop_, [] { return false; }, 20);
  EXPECT_FALSE(called) << "a refused send never completes";
  ASSERT_EQ(s.send(loopback(rx.port), got.data(), got.size(), 7), 0);
  EXPECT_EQ(rx.receive_ttl(&got), 7);
  s.close();
}

TEST_F(LoopbackTest, NonStreamDatagramsReachTheReceiveCallback) {
  Socket a, b;
  ASSERT_EQ(a.init(*inst_), 0);
  ASSERT_EQ(b.init(*inst_), 0);
  ASSERT_EQ(a.bind(0), 0);
  ASSERT_EQ(b.bind(0), 0);
  std::vector<std::vector<uint8_t>> got;
  IPv4Address from;
  b.recv_start([&](Socket&, const uint8_t* d, size_t n, const IPv4Address& f) {
    got.emplace_back(d, d + n);
    from = f;
  });
  // A probe, a DHT-like datagram, and a stream-shaped packet for an id nobody has.
  std::vector<uint8_t> stream_like(20, 0);
  stream_like[0] = 0xFF;
  stream_like[1] = 0x01;
  // No stream is created in this test, so id 77 matches nothing and the packet must come through
  // whole, header bytes included.
  stream_like[4] = 77;
  for (auto& d : {std::vector<uint8_t>{0x00}, std::vector<uint8_t>{0x13, 1, 2, 3, 4}, stream_like}) {
    ASSERT_EQ(a.send(loopback(b.port()), d.data(), d.size()), 0);
  }
  ASSERT_TRUE(run_until(&loop_, [&] { return got.size() == 3; }));
  EXPECT_EQ(got[0], std::vector<uint8_t>{0x00});
  EXPECT_EQ(got[2], stream_like);
  EXPECT_EQ(from, loopback(a.port()));
  a.close();
  b.close();
}

// Two connected streams on two sockets, with their bookkeeping.
struct Pair {
  // The stream callbacks capture this, so a Pair must stay at one address until both streams are
  // finalized.
  Socket sa, sb;
  Stream a, b;
  int closes = 0, finals = 0;
  CloseStatus a_status = CloseStatus::kNormal, b_status = CloseStatus::kNormal;

  // A failed ASSERT here returns from init only; the calling test records the failure and carries
  // on.
  void init(Instance& inst, bool connect_b = true) {
    ASSERT_EQ(sa.init(inst), 0);
    ASSERT_EQ(sb.init(inst), 0);
    ASSERT_EQ(sa.bind(0), 0);
    ASSERT_EQ(sb.bind(0), 0);
    ASSERT_EQ(a.init(
                  inst, 1, [this](Stream&, CloseStatus s) { a_status = s, closes++; }, [this](Stream&) { finals++; }),
              0);
    ASSERT_EQ(b.init(
                  inst, 2, [this](Stream&, CloseStatus s) { b_status = s, closes++; }, [this](Stream&) { finals++; }),
              0);
    // Each side names the other's id and port: a is 1 and sends to 2, b is 2 and sends to 1.
    ASSERT_EQ(a.connect(sa, 2, loopback(sb.port())), 0);
    if (connect_b) connect_second();
  }
  void connect_second() { ASSERT_EQ(b.connect(sb, 1, loopback(sa.port())), 0); }
};

std::vector<uint8_t> pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  uint32_t x = seed * 2654435761u + 1;
  // A linear congruential generator whose unsigned arithmetic wraps by design. Bits 16 to 23 are
  // used because the lowest bits repeat after short periods. With seed 0, x goes from 1 to
  // 1103527590, giving byte 0xC6.
  for (auto& c : v) c = uint8_t((x = x * 1103515245u + 12345u) >> 16);
  return v;
}

TEST_F(LoopbackTest, StreamTransferMessagesAndDestroy) {
  Pair p;
  p.init(*inst_);
  std::vector<uint8_t> sent = pattern(3 << 20, 1), got;
  std::vector<std::vector<uint8_t>> msgs;
  p.b.read_start([&](Stream&, const uint8_t* d, size_t n) { got.insert(got.end(), d, d + n); });
  p.b.recv_start([&](Stream&, const uint8_t* d, size_t n) { msgs.emplace_back(d, d + n); });
  int acked = 0, writes = 0;
  // 3,145,728 bytes make 32 writes: 31 of 100,000 and a last one of 45,728. Only status 0 counts
  // as acknowledged, so a failed write keeps the wait below from succeeding.
  for (size_t off = 0; off < sent.size(); off += 100000, writes++) {
    size_t n = std::min<size_t>(100000, sent.size() - off);
    ASSERT_GT(p.a.write(sent.data() + off, n, [&](int st) { acked += st == 0; }), 0);
  }
  std::vector<uint8_t> msg = pattern(kMaxMessageSize, 2);
  EXPECT_EQ(p.a.send(msg.data(), msg.size() + 1), -EMSGSIZE);
  ASSERT_TRUE(run_until(&loop_, [&] { return got.size() == sent.size() && acked == writes; }))
      << got.size() << " bytes, " << acked << " writes acknowledged";
  EXPECT_EQ(got, sent);
  // Messages are unreliable even here (a full socket buffer drops them), so send until one lands.
  for (int i = 0; i < 50 && msgs.empty(); i++) {
    EXPECT_EQ(p.a.send(msg.data(), msg.size()), 0);
    // Each try waits up to 100 ms, so 50 tries take roughly five seconds at most.
    run_until(
        &loop_, [&] { return !msgs.empty(); }, 100);
  }
  ASSERT_FALSE(msgs.empty());
  for (const auto& m : msgs) EXPECT_EQ(m, msg);
  StreamStats st = p.a.stats();
  EXPECT_GE(st.srtt, 1u);
  EXPECT_GE(st.rto, 200u);
  EXPECT_GE(st.min_rtt, 1u);

  // A socket refuses to close while a stream still uses it; the same call succeeds below once both
  // streams are finalized.
  EXPECT_EQ(p.sa.close(), -EBUSY);
  EXPECT_EQ(p.a.destroy(), 0);
  EXPECT_EQ(p.closes, 0) << "the close callback follows from the loop";
  ASSERT_TRUE(run_until(&loop_, [&] { return p.finals == 2; }));
  EXPECT_EQ(p.a_status, CloseStatus::kNormal);
  // Only a was destroyed locally, so it ends normally, while b learns of it from its peer and
  // reports a reset.
  EXPECT_EQ(p.b_status, CloseStatus::kReset);
  EXPECT_EQ(p.a.state(), StreamState::kFinalized);
  EXPECT_EQ(p.sa.close(), 0);
  EXPECT_EQ(p.sb.close(), 0);
}

TEST_F(LoopbackTest, PacketsBeforeConnectAreHeld) {
  Pair p;
  p.init(*inst_, /*connect_b=*/false);
  std::vector<uint8_t> got;
  std::vector<uint8_t> sent = pattern(20000, 3);
  ASSERT_GT(p.a.write(sent), 0);
  // Let a's first packets reach b's socket while b is initialised but not connected.
  run_until(
      &loop_, [] { return false; }, 50);
  p.connect_second();
  // The loop does not turn between connecting and this call, so no newly arriving packet is
  // processed before the reader is in place.
  p.b.read_start([&](Stream&, const uint8_t* d, size_t n) { got.insert(got.end(), d, d + n); });
  ASSERT_TRUE(run_until(
      &loop_, [&] { return got.size() == sent.size(); }, 5000))
      << "held packets were lost: waited for a retransmission instead";
  EXPECT_EQ(got, sent);
  // Zero retransmissions show that the bytes came from the held packets; the full transfer alone
  // would not prove that.
  EXPECT_LT(p.a.stats().packets_retransmitted, 1u);
  p.a.destroy();
  ASSERT_TRUE(run_until(&loop_, [&] { return p.finals == 2; }));
  p.sa.close();
  p.sb.close();
}

TEST_F(LoopbackTest, SpoofedDestroyAndDataFromAnotherAddressAreIgnored) {
  Pair p;
  p.init(*inst_);
  std::vector<uint8_t> got;
  p.b.read_start([&](Stream&, const uint8_t* d, size_t n) { got.insert(got.end(), d, d + n); });
  Socket evil;
  ASSERT_EQ(evil.init(*inst_), 0);
  // This socket shares the loopback address with a's socket, so only the port tells the two
  // senders apart.
  ASSERT_EQ(evil.bind(0), 0);
  uint8_t pkt[24];
  PacketHeader h;
  h.stream_id = 2;
  h.type = kDestroy;
  encode_header(h, pkt);
  // The header takes 20 bytes and a destroy has no payload; the data packet below adds four bytes,
  // making 24.
  ASSERT_EQ(evil.send(loopback(p.sb.port()), pkt, 20), 0);
  h.type = kData;
  encode_header(h, pkt);
  std::memcpy(pkt + 20, "evil", 4);
  ASSERT_EQ(evil.send(loopback(p.sb.port()), pkt, 24), 0);
  run_until(
      &loop_, [] { return false; }, 50);
  EXPECT_EQ(p.closes, 0);
  EXPECT_TRUE(got.empty());
  // A genuine transfer afterwards shows that the stream still works and that the four foreign
  // bytes did not enter its data.
  std::vector<uint8_t> sent = pattern(5000, 4);
  ASSERT_GT(p.a.write(sent), 0);
  ASSERT_TRUE(run_until(&loop_, [&] { return got.size() == sent.size(); }));
  EXPECT_EQ(got, sent);
  // Here b is the side that closes, so the reset is expected on a.
  p.b.destroy();
  ASSERT_TRUE(run_until(&loop_, [&] { return p.finals == 2; }));
  EXPECT_EQ(p.a_status, CloseStatus::kReset);
  for (Socket* s : {&p.sa, &p.sb, &evil}) EXPECT_EQ(s->close(), 0);
}

}  // namespace
}  // namespace corvane::udx
