#pragma once

// A VaelDht over a DhtRpc whose datagrams are captured, driven by a fake clock, with helpers to
// deliver requests and answers as remote nodes would and to read what the node sent.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/log.h"
#include "dht/vael_dht.h"

namespace corvane::test {

struct SentDatagram {
  IPv4Address to;
  std::vector<uint8_t> bytes;
};

// A decoded datagram whose value is a copy.
struct SentRequest {
  DhtRequest req;
  std::vector<uint8_t> value;
};
struct SentResponse {
  DhtResponse res;
  std::vector<uint8_t> value;
};

inline IPv4Address peer_addr(int i) {
  return IPv4Address::from(10, 2, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i), 7000);
}

inline Key32 test_key(uint8_t fill) {
  Key32 k;
  k.fill(fill);
  return k;
}

inline Ed25519KeyPair test_keys(uint8_t seed_byte) {
  uint8_t seed[32];
  for (auto& b : seed) b = seed_byte;
  return Ed25519KeyPair::from_seed(seed);
}

class VaelFixture : public ::testing::Test {
 protected:
  static constexpr IPv4Address kSelf = {{30, 0, 0, 1}, 49737};

  void SetUp() override {
    rpc_ = std::make_unique<DhtRpc>([this] { return next_random_++; });
    rpc_->set_socket([this](const IPv4Address& to, const uint8_t* p, size_t n) {
      sent_.push_back(SentDatagram{to, std::vector<uint8_t>(p, p + n)});
    });
    rpc_->tick(now_);
    rpc_->assume_address(kSelf);
    dht_ = std::make_unique<VaelDht>([this](uint32_t n) { return uniform_ % n; });
    keys_ = test_keys(1);
    dht_->init(*rpc_, keys_);
    dht_->tick(now_);
    dht_->on_peer_found = [this](uint32_t qid, const FoundPeer& p) { found_.push_back({qid, p}); };
    dht_->on_query_finished = [this](uint32_t qid) { finished_.push_back(qid); };
    dht_->on_connector_response = [this](uint32_t tag, const uint8_t*, size_t len, const IPv4Address&) {
      connector_.push_back({tag, len});
    };
  }

  void TearDown() override {
    if (!logs_captured_) return;
    log::set_sink(nullptr);
    log::set_switches_for_test(false, false, false);
  }

  void advance(uint64_t ms) {
    now_ += ms;
    rpc_->tick(now_);
    dht_->tick(now_);
  }

  // Fills the routing table with n claimed nodes, so queries have somewhere to go.
  void add_nodes(int n) {
    for (int i = 0; i < n; ++i) rpc_->insert(node_id_of(peer_addr(i)), peer_addr(i), now_);
  }

  void deliver_request(const IPv4Address& from, RequestFields f) {
    if (f.to.is_zero()) f.to = kSelf;
    const std::vector<uint8_t> bytes = encode_request(f);
    ASSERT_FALSE(bytes.empty());
    rpc_->on_message(bytes.data(), bytes.size(), from);
  }

  // A non-internal request of `command` from `from` with optional target, value and token.
  void request(const IPv4Address& from, uint32_t command, const Key32* target, const std::vector<uint8_t>& value,
               const Key32* token = nullptr, uint16_t tid = 77) {
    RequestFields f;
    f.tid = tid;
    f.command = command;
    f.target = target;
    f.value = value.data();
    f.value_len = value.size();
    f.token = token;
    deliver_request(from, f);
  }

  // A token the node under test accepts from `from`.
  Key32 token_for(const IPv4Address& from) {
    Key32 t;
    rpc_->make_token(from, t.data());
    return t;
  }

  // Answers a captured request from its destination with an id that validates.
  void answer(const SentDatagram& s, ResponseFields f = {}, bool with_id = true) {
    const Key32 id = node_id_of(s.to);
    DhtRequest r;
    ASSERT_EQ(decode_request(s.bytes.data(), s.bytes.size(), kSelf, &r), DecodeResult::kOk);
    f.tid = r.tid;
    if (f.to.is_zero()) f.to = kSelf;
    if (with_id && !f.id) f.id = &id;
    const std::vector<uint8_t> bytes = encode_response(f);
    rpc_->on_message(bytes.data(), bytes.size(), s.to);
  }

  // Answers every request of `command` (internal or not) sent from index `from` on, as its
  // destination would, with a token; returns how many. Datagrams sent while answering wait.
  int answer_all(uint32_t command, bool internal, size_t from = 0, const std::vector<uint8_t>& value = {},
                 int limit = 1 << 30) {
    const size_t end = sent_.size();
    const Key32 token = test_key(0x77);
    int n = 0;
    for (size_t i = from; i < end && n < limit; ++i) {
      const SentDatagram s = sent_[i];
      DhtRequest r;
      if (decode_request(s.bytes.data(), s.bytes.size(), kSelf, &r) != DecodeResult::kOk) continue;
      if (r.command != command || r.internal != internal) continue;
      ResponseFields f;
      f.token = &token;
      f.value = value.data();
      f.value_len = value.size();
      answer(s, f);
      ++n;
    }
    return n;
  }

  std::vector<SentResponse> responses_to(const IPv4Address& to) const {
    std::vector<SentResponse> out;
    for (const auto& s : sent_) {
      if (s.to != to || s.bytes.empty() || s.bytes[0] != kDhtResponseType) continue;
      SentResponse r;
      EXPECT_EQ(decode_response(s.bytes.data(), s.bytes.size(), kSelf, &r.res), DecodeResult::kOk);
      if (r.res.value) r.value.assign(r.res.value, r.res.value + r.res.value_len);
      r.res.value = nullptr;
      out.push_back(std::move(r));
    }
    return out;
  }

  std::vector<SentRequest> requests_to(const IPv4Address& to) const {
    std::vector<SentRequest> out;
    for (const auto& s : sent_) {
      if (s.to != to || s.bytes.empty() || s.bytes[0] != kDhtRequestType) continue;
      SentRequest r;
      EXPECT_EQ(decode_request(s.bytes.data(), s.bytes.size(), kSelf, &r.req), DecodeResult::kOk);
      if (r.req.value) r.value.assign(r.req.value, r.req.value + r.req.value_len);
      r.req.value = nullptr;
      out.push_back(std::move(r));
    }
    return out;
  }

  // Copies of the requests of one command sent from index `from` on.
  std::vector<SentDatagram> sent_commands(uint32_t command, size_t from = 0) const {
    std::vector<SentDatagram> out;
    for (size_t i = from; i < sent_.size(); ++i) {
      DhtRequest r;
      const SentDatagram& s = sent_[i];
      if (decode_request(s.bytes.data(), s.bytes.size(), kSelf, &r) == DecodeResult::kOk && r.command == command &&
          !r.internal) {
        out.push_back(s);
      }
    }
    return out;
  }

  void capture_logs() {
    logs_captured_ = true;
    log::set_switches_for_test(true, true, false);
    log::set_sink([this](const std::string& line) { logs_.push_back(line); });
  }
  int logged(const std::string& part) const {
    int n = 0;
    for (const auto& l : logs_) n += l.find(part) != std::string::npos;
    return n;
  }

  struct Found {
    uint32_t qid;
    FoundPeer peer;
  };
  struct ConnectorCall {
    uint32_t tag;
    size_t len;
  };

  uint32_t next_random_ = 100;
  uint32_t uniform_ = 0;  // what the random source returns (mod n)
  uint64_t now_ = 1000;
  std::unique_ptr<DhtRpc> rpc_;
  std::unique_ptr<VaelDht> dht_;
  Ed25519KeyPair keys_;
  std::vector<SentDatagram> sent_;
  std::vector<Found> found_;
  std::vector<uint32_t> finished_;
  std::vector<ConnectorCall> connector_;
  std::vector<std::string> logs_;
  bool logs_captured_ = false;
};

}  // namespace corvane::test
