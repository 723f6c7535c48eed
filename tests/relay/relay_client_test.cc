// RelayClient on a fake clock: the request it sends, how it reads answers (accepted, refused, a
// node without the service), failures and time-outs, and the directory of relays.
#include <gtest/gtest.h>

#include <vector>

#include "dht/vael_dht.h"
#include "relay/relay_client.h"
#include "relay/relay_directory.h"
#include "testkit/fake_clock.h"

namespace corvane {
namespace {

const IPv4Address kRelay = IPv4Address::from(10, 1, 1, 1, 49737);

// Arguments of one call to the client's send hook, copied so a test can inspect the request after
// pair() has returned.
struct Sent {
  IPv4Address to;
  Key32 target;
  std::vector<uint8_t> value;
  int32_t tag;
};

// Drives a RelayClient without a network: the send hook records each request and returns send_ok_,
// and answers are handed in by the tests. Time moves only through clock_, so deadlines can be hit
// to the millisecond.
class RelayClientTest : public ::testing::Test {
 protected:
  RelayClientTest()
      : client_([this](const IPv4Address& to, const Key32& target, const std::vector<uint8_t>& value, int32_t tag) {
          sent_.push_back({to, target, value, tag});
          return send_ok_;
        }) {}
  // Returns the attempt's id, or 0 when no attempt was started. The outcome arrives later through
  // the callback, which appends it to results_ with the id it belongs to.
  uint32_t pair(bool initiator = true, uint32_t stream = 0x40000007) {
    return client_.pair(kRelay, token_.data(), initiator, stream, clock_.now(),
                        [this](uint32_t id, const RelayPairResult& r) {
                          results_.push_back({id, r});
                        });
  }
  DhtResponse answer(uint32_t error, const std::vector<uint8_t>& value) {
    // The response only points at its bytes, so values_ keeps them alive for the rest of the test.
    // When the outer vector grows it moves the inner ones, which leaves earlier responses'
    // pointers valid.
    values_.push_back(value);
    DhtResponse res;
    res.from = kRelay;
    res.error = error;
    res.value = values_.back().empty() ? nullptr : values_.back().data();
    res.value_len = values_.back().size();
    return res;
  }

  testkit::FakeClock clock_;
  Key32 token_ = make_relay_token();
  bool send_ok_ = true;
  std::vector<Sent> sent_;
  std::vector<std::pair<uint32_t, RelayPairResult>> results_;
  std::vector<std::vector<uint8_t>> values_;
  RelayClient client_;
};

TEST_F(RelayClientTest, RequestCarriesTheTokensHashRoleAndStream) {
  const uint32_t id = pair(false, 0x40000009);
  ASSERT_NE(id, 0u);
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0].to, kRelay);
  // The request is addressed to a value derived from the token. Both ends of a pairing hold the
  // same token, so they arrive at the same target and the relay can match them.
  EXPECT_EQ(sent_[0].target, relay_pairing_target(token_.data()));
  // The attempt's id doubles as the request tag, which is how an answer finds its attempt again.
  // It must also lie in the range VaelDht recognises as relay client tags.
  EXPECT_EQ(static_cast<uint32_t>(sent_[0].tag), id);
  EXPECT_TRUE(VaelDht::is_relay_client_tag(sent_[0].tag));
  RelayConnectRequest r;
  ASSERT_TRUE(decode_relay_connect_request(sent_[0].value.data(), sent_[0].value.size(), &r));
  EXPECT_FALSE(r.initiator);
  EXPECT_EQ(r.stream_id, 0x40000009u);
}

TEST_F(RelayClientTest, AnswersAreReadOnce) {
  struct Case {
    const char* name;
    uint32_t error;
    std::vector<uint8_t> value;
    bool ok;
    RelayStatus status;
    uint32_t stream;
  };
  // A non-zero error field outranks the encoded status: kPaired with stream 79 and error 1 is
  // reported as kRefusedBusy with stream 0. A zero error is not enough for success either, since
  // an empty or undecodable value gives kNotARelay.
  const std::vector<Case> cases = {
      {"waiting", 0, encode_relay_connect_response({RelayStatus::kWaiting, 77}), true, RelayStatus::kWaiting, 77},
      {"paired", 0, encode_relay_connect_response({RelayStatus::kPaired, 78}), true, RelayStatus::kPaired, 78},
      {"refused", 1, encode_relay_connect_response({RelayStatus::kRefusedSource, 0}), false,
       RelayStatus::kRefusedSource, 0},
      {"error field wins", 1, encode_relay_connect_response({RelayStatus::kPaired, 79}), false,
       RelayStatus::kRefusedBusy, 0},
      {"general answer of a node without the service", 0, {}, false, RelayStatus::kNotARelay, 0},
      {"garbage", 0, {9, 9, 9}, false, RelayStatus::kNotARelay, 0},
  };
  for (const Case& c : cases) {
    results_.clear();
    const uint32_t id = pair();
    // True means the tag matched a live attempt, even when the answer is a refusal. The callback
    // runs inside this call, so results_ can be checked right away.
    ASSERT_TRUE(client_.on_response(static_cast<int32_t>(id), answer(c.error, c.value))) << c.name;
    ASSERT_EQ(results_.size(), 1u) << c.name;
    EXPECT_EQ(results_[0].first, id);
    EXPECT_EQ(results_[0].second.ok, c.ok) << c.name;
    EXPECT_EQ(results_[0].second.status, c.status) << c.name;
    EXPECT_EQ(results_[0].second.relay_stream_id, c.stream) << c.name;
    EXPECT_EQ(results_[0].second.relay, kRelay);
    EXPECT_FALSE(client_.on_response(static_cast<int32_t>(id), answer(0, c.value))) << c.name;  // consumed
  }
  // Refused and unreadable answers release their slot just as accepted ones do.
  EXPECT_EQ(client_.active_count(), 0);
}

TEST_F(RelayClientTest, FailureTimeOutAndCancelEndAnAttempt) {
  const uint32_t failed = pair();
  const uint32_t timed_out = pair();
  const uint32_t cancelled = pair();
  // A failed request is reported at once, without waiting for the time-out, so it comes first in
  // results_.
  client_.on_request_failed(static_cast<int32_t>(failed));
  client_.cancel(cancelled);
  // All three attempts began at the same clock value. One millisecond short of the limit nothing
  // expires; at exactly kTimeoutMs the remaining one does.
  clock_.advance(RelayClient::kTimeoutMs - 1);
  client_.tick(clock_.now());
  ASSERT_EQ(results_.size(), 1u);
  clock_.advance(1);
  client_.tick(clock_.now());
  ASSERT_EQ(results_.size(), 2u);  // a cancelled attempt reports nothing
  EXPECT_EQ(results_[0].first, failed);
  EXPECT_EQ(results_[1].first, timed_out);
  for (const auto& r : results_) {
    EXPECT_FALSE(r.second.ok);
    EXPECT_EQ(r.second.status, RelayStatus::kNoAnswer);
  }
  EXPECT_EQ(client_.active_count(), 0);
}

TEST_F(RelayClientTest, AttemptsAreBounded) {
  for (int i = 0; i < RelayClient::kMaxAttempts; ++i) EXPECT_NE(pair(), 0u);
  EXPECT_EQ(pair(), 0u);
  send_ok_ = false;
  // Cancelling the first attempt frees a slot, so the next pair() gets as far as the send hook.
  // With all slots taken, its 0 would come from the limit and say nothing about a failed send.
  client_.cancel(static_cast<uint32_t>(sent_[0].tag));
  EXPECT_EQ(pair(), 0u);  // could not be sent: no slot stays taken
  EXPECT_EQ(client_.active_count(), RelayClient::kMaxAttempts - 1);
  EXPECT_EQ(client_.pair(kRelay, token_.data(), true, 0, clock_.now(), {}), 0u);  // no stream id
}

// ---- the directory -----------------------------------------------------------------------------

Key32 key(uint8_t b) {
  Key32 k;
  k.fill(b);
  return k;
}

IPv4Address relay_at(int i) { return IPv4Address::from(20, 0, 0, static_cast<uint8_t>(i), 49737); }

// With relays set to 0 the record has a key but no relay address. Otherwise its addresses are
// consecutive, starting at relay_at(at).
FoundPeer found(uint8_t k, int relays, int at) {
  FoundPeer p;
  p.public_key = key(k);
  p.relay_count = relays;
  for (int i = 0; i < relays; ++i) p.relays[i] = relay_at(at + i);
  // Differs from every relay_at() address, so a directory that stored the answering node instead
  // of the announced relay would fail the address check.
  p.from = IPv4Address::from(30, 0, 0, 1, 1);  // the holder that answered
  return p;
}

class RelayDirectoryTest : public ::testing::Test {
 protected:
  RelayDirectoryTest()
      : dir_([this](const Key32& topic) {
          topics_.push_back(topic);
          return next_qid_++;
        }) {}
  testkit::FakeClock clock_;
  std::vector<Key32> topics_;
  // The first lookup is therefore query 5, the id the tests pass in literally.
  uint32_t next_qid_ = 5;
  RelayDirectory dir_;
};

TEST_F(RelayDirectoryTest, LooksUpTheRelayTopicAndKeepsRecordsWithAnAddress) {
  dir_.tick(clock_.now());
  ASSERT_EQ(topics_.size(), 1u);
  EXPECT_EQ(topics_[0], relay_topic());
  dir_.tick(clock_.now());
  EXPECT_EQ(topics_.size(), 1u);                                       // one lookup at a time
  EXPECT_FALSE(dir_.on_peer_found(99, found(1, 1, 1), clock_.now()));  // another query's
  EXPECT_TRUE(dir_.on_peer_found(5, found(1, 1, 1), clock_.now()));
  // True says the record belongs to the running lookup, not that it was stored; the count below
  // stays at 1.
  EXPECT_TRUE(dir_.on_peer_found(5, found(2, 0, 0), clock_.now()));  // no address: not kept
  EXPECT_EQ(dir_.count(clock_.now()), 1);
  ASSERT_NE(dir_.find(key(1), clock_.now()), nullptr);
  EXPECT_EQ(dir_.find(key(1), clock_.now())->address, relay_at(1));
  dir_.on_query_finished(5);
  // Known relays: the next lookup comes after the refresh interval.
  clock_.advance(RelayDirectory::kRefreshMs - 1);
  dir_.tick(clock_.now());
  EXPECT_EQ(topics_.size(), 1u);
  clock_.advance(1);
  dir_.tick(clock_.now());
  EXPECT_EQ(topics_.size(), 2u);
}

TEST_F(RelayDirectoryTest, EmptyDirectoryRetriesSoonerAndCandidatesExpire) {
  dir_.tick(clock_.now());
  dir_.on_query_finished(5);
  // Empty: again after 2 s, then 4, 8, 16, and every 30 s from then on.
  const uint64_t gaps[] = {2000, 4000, 8000, 16000, 30000, 30000};
  for (uint64_t gap : gaps) {
    SCOPED_TRACE(gap);
    const size_t before = topics_.size();
    // Checking one millisecond early and then on time pins each gap exactly. Each lookup is
    // finished at the moment it starts, so the next gap counts from there.
    clock_.advance(gap - 1);
    dir_.tick(clock_.now());
    EXPECT_EQ(topics_.size(), before);
    clock_.advance(1);
    dir_.tick(clock_.now());
    EXPECT_EQ(topics_.size(), before + 1);
    dir_.on_query_finished(dir_.lookup_in_progress());
  }
  dir_.add(key(1), relay_at(1), clock_.now());
  // A candidate is already gone when its age equals kTtlMs, and choose() then returns null, which
  // callers must handle.
  clock_.advance(RelayDirectory::kTtlMs);
  EXPECT_EQ(dir_.count(clock_.now()), 0);
  EXPECT_EQ(dir_.choose(nullptr, nullptr, 0, clock_.now()), nullptr);
}

TEST_F(RelayDirectoryTest, ChoosesTheHandshakeRelayThenTheFewestFailuresThenTheNewest) {
  dir_.set_self(key(9));
  EXPECT_FALSE(dir_.add(key(9), relay_at(9), clock_.now()));  // ourselves
  EXPECT_FALSE(dir_.add(key(8), IPv4Address::from(0, 0, 0, 0, 5), clock_.now()));
  dir_.add(key(1), relay_at(1), clock_.now());
  clock_.advance(10);
  dir_.add(key(2), relay_at(2), clock_.now());
  clock_.advance(10);
  dir_.add(key(3), relay_at(3), clock_.now());
  const uint64_t t = clock_.now();
  const IPv4Address handshake_relay = relay_at(1);
  const IPv4Address not_a_relay = relay_at(7);
  struct Case {
    const char* name;
    // The preferred relay is matched by address, while exclusions and failures go by public key.
    const IPv4Address* preferred;
    std::vector<Key32> exclude;
    std::vector<uint8_t> failing;
    uint8_t chosen;
  } cases[] = {
      {"the handshake's relay", &handshake_relay, {}, {}, 1},
      {"newest when the preferred is no relay", &not_a_relay, {}, {}, 3},
      {"not the remote peer", nullptr, {key(3)}, {}, 2},
      {"preferred but failing", &handshake_relay, {}, {1}, 3},
      {"fewest failures", nullptr, {}, {3, 2, 3}, 1},
  };
  // Each case gets its own directory with the same three ages, so failures reported in one case
  // cannot affect the next.
  for (const Case& c : cases) {
    RelayDirectory d;
    d.add(key(1), relay_at(1), t - 20);
    d.add(key(2), relay_at(2), t - 10);
    d.add(key(3), relay_at(3), t);
    // Reporting {3, 2, 3} leaves key 3 with two failures, key 2 with one and key 1 with none, so
    // key 1 wins although it is the oldest. A single failure of the preferred relay is enough to
    // pass it over for key 3, the newest without one.
    for (uint8_t f : c.failing) d.report_failure(key(f), t);
    const RelayCandidate* got = d.choose(c.preferred, c.exclude.data(), static_cast<int>(c.exclude.size()), t);
    ASSERT_NE(got, nullptr) << c.name;
    EXPECT_EQ(got->public_key, key(c.chosen)) << c.name;
  }
  // Failures fade after a minute, or with a success.
  dir_.report_failure(key(1), t);
  EXPECT_EQ(dir_.choose(&handshake_relay, nullptr, 0, t)->public_key, key(3));
  // The failure stops counting once its age reaches kFailureMemoryMs, and the handshake's relay is
  // preferred again.
  EXPECT_EQ(dir_.choose(&handshake_relay, nullptr, 0, t + RelayDirectory::kFailureMemoryMs)->public_key, key(1));
  dir_.report_failure(key(1), t);
  // A success clears the failure immediately; the choice below is made at the same time t.
  dir_.report_success(key(1));
  EXPECT_EQ(dir_.choose(&handshake_relay, nullptr, 0, t)->public_key, key(1));
}

TEST_F(RelayDirectoryTest, FullDirectoryReplacesTheLeastRecentlySeen) {
  // The 1 ms steps give every entry a distinct last-seen time, so which one is oldest is
  // unambiguous.
  for (int i = 0; i < RelayDirectory::kCapacity; ++i) {
    dir_.add(key(static_cast<uint8_t>(i + 1)), relay_at(i + 1), clock_.now());
    clock_.advance(1);
  }
  // Adding a known key updates its entry instead of taking a second slot. Key 2 is now the oldest
  // and makes room for key 100, while the count stays at kCapacity.
  dir_.add(key(1), relay_at(1), clock_.now());  // refreshed: no longer the oldest
  dir_.add(key(100), relay_at(100), clock_.now());
  EXPECT_EQ(dir_.count(clock_.now()), RelayDirectory::kCapacity);
  EXPECT_NE(dir_.find(key(1), clock_.now()), nullptr);
  EXPECT_EQ(dir_.find(key(2), clock_.now()), nullptr);
  EXPECT_NE(dir_.find(key(100), clock_.now()), nullptr);
}

}  // namespace
}  // namespace corvane
