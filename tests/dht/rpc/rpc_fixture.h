#pragma once

// A DhtRpc whose datagrams are captured, and helpers to answer them as remote nodes would.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/log.h"
#include "dht/rpc/dht_rpc.h"

namespace corvane::test {

struct Sent {
  IPv4Address to;
  std::vector<uint8_t> bytes;
  uint64_t at = 0;
};

inline IPv4Address node_addr(int i) {
  return IPv4Address::from(10, 1, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i), 7000);
}

class RpcFixture : public ::testing::Test {
 protected:
  static constexpr IPv4Address kSelf = {{30, 0, 0, 1}, 49737};

  // Most tests run a node that already claimed its id (kSelf); identity tests start unclaimed.
  explicit RpcFixture(uint32_t first_random = 100, bool claimed = true)
      : next_random_(first_random), claimed_(claimed) {}

  void SetUp() override {
    rpc_ = std::make_unique<DhtRpc>([this] { return next_random_++; });
    rpc_->set_socket([this](const IPv4Address& to, const uint8_t* p, size_t n) {
      sent_.push_back(Sent{to, std::vector<uint8_t>(p, p + n), rpc_->now()});
    });
    rpc_->on_response = [this](const DhtResponse& r, int32_t tag) {
      responses_.push_back(tag);
      last_rtt_ = r.rtt;
    };
    rpc_->on_request_failed = [this](int32_t tag, const IPv4Address&) { failures_.push_back(tag); };
    rpc_->on_query_done = [this](uint32_t qid) {
      done_.push_back(qid);
      if (const DhtQuery* q = rpc_->find_query(qid)) last_closest_ = q->closest_count;
    };
    rpc_->tick(now_);
    if (claimed_) rpc_->assume_address(kSelf);
  }
  void TearDown() override {
    if (!logs_captured_) return;
    log::set_sink(nullptr);
    log::set_switches_for_test(false, false, false);
  }

  void advance(uint64_t ms) {
    now_ += ms;
    rpc_->tick(now_);
  }

  // Decodes a captured request as its destination would (the sender is `from`).
  static DhtRequest request_of(const Sent& s, const IPv4Address& from = IPv4Address::from(10, 0, 0, 99, 9)) {
    DhtRequest r;
    EXPECT_EQ(decode_request(s.bytes.data(), s.bytes.size(), from, &r), DecodeResult::kOk);
    return r;
  }

  // Answers a captured request from its destination (or `from`), with an id that validates.
  void answer(const Sent& s, ResponseFields f = {}, const IPv4Address* from = nullptr, bool with_id = true) {
    const IPv4Address src = from ? *from : s.to;
    const Key32 id = node_id_of(src);
    f.tid = request_of(s).tid;
    if (f.to.is_zero()) f.to = IPv4Address::from(30, 0, 0, 1, 49737);
    if (with_id && !f.id) f.id = &id;
    auto bytes = encode_response(f);
    rpc_->on_message(bytes.data(), bytes.size(), src);
  }

  // Delivers a request from `from` to the node under test.
  void deliver_request(const IPv4Address& from, RequestFields f) {
    if (f.to.is_zero()) f.to = IPv4Address::from(30, 0, 0, 1, 49737);
    auto bytes = encode_request(f);
    rpc_->on_message(bytes.data(), bytes.size(), from);
  }

  void capture_logs() {
    logs_captured_ = true;
    log::set_switches_for_test(true, true, false);
    log::set_sink([this](const std::string& line) { logs_.push_back(line); });
  }
  bool logged(const std::string& part) const {
    for (const auto& l : logs_) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }

  std::vector<Sent> sent_to(const IPv4Address& to) const {
    std::vector<Sent> r;
    for (const auto& s : sent_) {
      if (s.to == to) r.push_back(s);
    }
    return r;
  }

  uint32_t next_random_;
  bool claimed_;
  uint64_t now_ = 1000;
  std::unique_ptr<DhtRpc> rpc_;
  std::vector<Sent> sent_;
  std::vector<int32_t> responses_;
  std::vector<int32_t> failures_;
  std::vector<uint32_t> done_;
  int last_closest_ = -1;
  uint32_t last_rtt_ = 0;
  std::vector<std::string> logs_;
  bool logs_captured_ = false;
};

}  // namespace corvane::test
