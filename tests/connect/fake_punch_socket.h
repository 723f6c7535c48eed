#pragma once

// Recording PunchSockets for the prober and connector unit tests: every send is logged with its
// TTL, source port and time, and a test delivers datagrams by hand.

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <vector>

#include "connect/punch_socket.h"
#include "testkit/fake_clock.h"

namespace corvane::test {

using testkit::FakeClock;

struct Sent {
  IPv4Address to;
  int ttl = 0;
  uint16_t from_port = 0;
  uint64_t at = 0;
};

// What a fake socket is, kept outside it so tests can look after it was closed or destroyed.
struct SocketState {
  explicit SocketState(uint16_t p) : port(p) {}
  uint16_t port = 0;
  bool closed = false;
  PunchSocket::Receive receive;

  void deliver(size_t len, const IPv4Address& from) {
    const uint8_t bytes[2] = {0, 0};
    PunchSocket::Receive cb = receive;
    if (cb) cb(bytes, len, from);
  }
};

class FakeSocket : public PunchSocket {
 public:
  FakeSocket(SocketState* state, std::vector<Sent>* log, const FakeClock* clock)
      : state_(state), log_(log), clock_(clock) {}
  ~FakeSocket() override { close(); }
  int send(const IPv4Address& to, const uint8_t*, size_t len, int ttl) override {
    EXPECT_EQ(len, 1u);
    if (state_->closed) return -1;
    log_->push_back(Sent{to, ttl, state_->port, clock_->now()});
    return 0;
  }
  void set_receive(Receive cb) override { state_->receive = std::move(cb); }
  void close() override {
    state_->closed = true;
    state_->receive = nullptr;
  }
  uint16_t local_port() const override { return state_->port; }

 private:
  SocketState* state_;
  std::vector<Sent>* log_;
  const FakeClock* clock_;
};

class FakeFactory : public PunchSocketFactory {
 public:
  FakeFactory(std::vector<Sent>* log, const FakeClock* clock) : log_(log), clock_(clock) {}
  std::unique_ptr<PunchSocket> open() override {
    if (limit >= 0 && static_cast<int>(states.size()) >= limit) return nullptr;
    states.emplace_back(static_cast<uint16_t>(50000 + states.size()));
    return std::make_unique<FakeSocket>(&states.back(), log_, clock_);
  }
  int open_count() const {
    int n = 0;
    for (const auto& s : states) n += s.closed ? 0 : 1;
    return n;
  }

  std::deque<SocketState> states;
  int limit = -1;

 private:
  std::vector<Sent>* log_;
  const FakeClock* clock_;
};

}  // namespace corvane::test
