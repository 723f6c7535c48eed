// The prober over real udx sockets on loopback: birthday sockets are opened on the main socket's
// instance, the punch socket is handed over as a udx::Socket, and the loop closes with no handle
// left behind.
#include "connect/udx_punch_socket.h"

#include <gtest/gtest.h>
#include <uv.h>

#include <chrono>
#include <functional>
#include <set>

#include "connect/holepuncher.h"

namespace corvane {
namespace {

// Holds one loop, one udx instance and one bound main socket that plays the remote side. The main
// socket notes the source port of each one-byte zero datagram, so a test can see which sockets
// have probed it; being a set, repeated probes from one socket count once.
class UdxPunchSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(uv_loop_init(&loop_), 0);
    instance_ = std::make_unique<udx::Instance>(&loop_);
    main_ = std::make_unique<udx::Socket>();
    ASSERT_EQ(main_->init(*instance_), 0);
    ASSERT_EQ(main_->bind(0), 0);
    main_->recv_start([this](udx::Socket&, const uint8_t* data, size_t len, const IPv4Address& from) {
      if (len == 1 && data[0] == 0) probes_from_.insert(from.port);
    });
  }
  // The order matters: the socket's close needs turns of the loop to finish, and the instance has
  // to outlive its sockets. uv_loop_close fails with UV_EBUSY while a handle is open, which makes
  // the last expectation the leak check.
  void TearDown() override {
    close_and_free(std::move(main_));
    for (int i = 0; i < 1000 && uv_loop_alive(&loop_); ++i) uv_run(&loop_, UV_RUN_NOWAIT);
    instance_.reset();
    EXPECT_EQ(uv_loop_close(&loop_), 0);
  }
  // Runs the loop until done() holds, at most 5 s.
  bool run_until(const std::function<bool()>& done) {
    // The turns do not block, so the deadline is looked at even when no event arrives.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done() && std::chrono::steady_clock::now() < end) uv_run(&loop_, UV_RUN_NOWAIT);
    return done();
  }
  IPv4Address main_address() const { return IPv4Address::from(127, 0, 0, 1, main_->port()); }

  uv_loop_t loop_;
  std::unique_ptr<udx::Instance> instance_;
  std::unique_ptr<udx::Socket> main_;
  std::set<uint16_t> probes_from_;
};

TEST_F(UdxPunchSocketTest, BirthdayPunchHandsOverARealSocket) {
  UdxMainSocket main(*main_);
  UdxPunchSocketFactory factory(*instance_);
  Holepuncher hp;
  IPv4Address punched;
  hp.set_socket(&main, &factory, 3);
  const IPv4Address remote = main_address();
  hp.set_remote(2, &remote, 1);
  hp.set_handlers([&](const IPv4Address& a) { punched = a; }, [] { FAIL(); });
  hp.start();
  const int opened = hp.extra_socket_count();
  ASSERT_GT(opened, 0);
  // Extra sockets have ports of their own, so as many ports as sockets means that a probe from
  // each has arrived.
  ASSERT_TRUE(run_until([&] { return static_cast<int>(probes_from_.size()) == opened; }));

  // The remote answers one extra socket; that one becomes the punch socket.
  const uint16_t chosen = *probes_from_.rbegin();
  const uint8_t probe = 0;
  ASSERT_EQ(main_->send(IPv4Address::from(127, 0, 0, 1, chosen), &probe, 1), 0);
  ASSERT_TRUE(run_until([&] { return hp.punched(); }));
  EXPECT_EQ(punched, remote);
  EXPECT_EQ(hp.extra_socket_count(), 0);

  std::unique_ptr<udx::Socket> s = take_udx_socket(hp.take_punch_socket());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->port(), chosen);
  // The socket must belong to the main socket's instance, not to one the factory made for itself.
  EXPECT_EQ(s->instance(), instance_.get());
  int got = 0;
  s->recv_start([&](udx::Socket&, const uint8_t*, size_t, const IPv4Address&) { ++got; });
  ASSERT_EQ(main_->send(IPv4Address::from(127, 0, 0, 1, chosen), &probe, 1), 0);
  ASSERT_TRUE(run_until([&] { return got == 1; }));
  // Closed here, before TearDown turns the loop and drops the instance.
  close_and_free(std::move(s));
}

TEST_F(UdxPunchSocketTest, ClosedAndForeignSocketsGiveNothing) {
  UdxPunchSocketFactory factory(*instance_);
  std::unique_ptr<PunchSocket> s = factory.open();
  ASSERT_TRUE(s);
  EXPECT_NE(s->local_port(), 0);
  s->close();
  const uint8_t probe = 0;
  // A closed socket reports a negative result from send, and below it yields no udx socket to take
  // over.
  EXPECT_LT(s->send(main_address(), &probe, 1, 64), 0);
  EXPECT_FALSE(take_udx_socket(std::move(s)));
  UdxMainSocket main(*main_);
  EXPECT_EQ(main.local_port(), main_->port());
}

}  // namespace
}  // namespace corvane
