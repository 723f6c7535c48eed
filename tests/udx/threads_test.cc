// Two instances, each on its own thread with its own loop, exchanging a stream over loopback: the
// way the transports of two peers in one process run. Nothing may be shared between them.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "udx/loop_helpers.h"
#include "udx/udx.h"

namespace corvane::udx {
namespace {

constexpr size_t kBytes = 16 << 20;

// One side: binds, swaps ports with the other side, connects, then runs `body` and the loop until
// the stream is finalized.
template <class Body>
void side(uint32_t id, uint32_t remote, std::promise<uint16_t>* mine, std::shared_future<uint16_t> theirs, Body body,
          std::atomic<bool>* ok) {
  uv_loop_t loop;
  uv_loop_init(&loop);
  {
    Instance inst(&loop);
    Socket sock;
    Stream stream;
    bool finalized = false;
    sock.init(inst);
    sock.bind(0);
    mine->set_value(sock.port());
    stream.init(inst, id, nullptr, [&](Stream&) { finalized = true; });
    stream.connect(sock, remote, IPv4Address::from(127, 0, 0, 1, theirs.get()));
    body(stream);
    *ok = test::run_until(
        &loop, [&] { return finalized; }, 30000);
    sock.close();
    test::run_until(
        &loop, [] { return false; }, 10);
  }
  *ok = *ok && test::drain_and_close(&loop);
}

TEST(ThreadsTest, StreamBetweenTwoLoopsOnTwoThreads) {
  std::promise<uint16_t> pa, pb;
  std::shared_future<uint16_t> fa = pa.get_future().share(), fb = pb.get_future().share();
  std::atomic<bool> ok_a{false}, ok_b{false};
  std::atomic<size_t> received{0};
  std::atomic<bool> intact{true};
  std::thread ta([&] {
    side(
        1, 2, &pa, fb,
        [&](Stream& s) {
          for (size_t off = 0; off < kBytes; off += 65536) {
            std::vector<uint8_t> chunk(65536);
            for (size_t i = 0; i < chunk.size(); i++) chunk[i] = uint8_t((off + i) * 13);
            s.write(std::move(chunk));
          }
        },
        &ok_a);
  });
  std::thread tb([&] {
    side(
        2, 1, &pb, fa,
        [&](Stream& s) {
          s.read_start([&](Stream& st, const uint8_t* d, size_t n) {
            size_t at = received;
            for (size_t i = 0; i < n; i++) intact = intact && d[i] == uint8_t((at + i) * 13);
            received += n;
            if (received == kBytes) st.destroy();
          });
        },
        &ok_b);
  });
  ta.join();
  tb.join();
  EXPECT_TRUE(ok_a);
  EXPECT_TRUE(ok_b);
  EXPECT_EQ(received, kBytes);
  EXPECT_TRUE(intact);
}

}  // namespace
}  // namespace corvane::udx
