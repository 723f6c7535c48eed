/*
 * Drives the server's and the client's halves of the accept handshake against each other with a
 * fake clock and no sockets. A dialer's HELLO goes over a simulated wire to the server model,
 * which asks the acceptor for a verdict and sends back a WELCOME, a REFUSE or nothing. The first
 * WELCOME a dialer takes counts as its first frame, which turns the half-open entry into a
 * confirmed peer. Entries without that frame expire. Other tests call the acceptor or the dialer
 * directly to pin single rules and deadlines.
 */
#include "transport/direct_accept.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <random>

#include "testkit/fake_clock.h"

namespace corvane {
namespace {

using testkit::FakeClock;

const IPv4Address kServer = IPv4Address::from(127, 0, 0, 1, 7000);

// Clients share one host and differ by port, so i must stay below 25536 to keep ports from
// wrapping.
IPv4Address client_addr(int i) { return IPv4Address::from(127, 0, 0, 2, uint16_t(40000 + i)); }

HelloMessage hello_of(uint32_t sid, uint32_t peer_id, uint8_t nonce_seed) {
  HelloMessage h;
  h.client_stream_id = sid;
  h.client_peer_id = peer_id;
  for (size_t i = 0; i < kAcceptNonceSize; i++) h.nonce.bytes[i] = uint8_t(nonce_seed + i);
  return h;
}

// A server made of a DirectAcceptor, a stream-id counter and the peers it confirmed, as the
// transport runs it.
struct ServerModel {
  DirectAcceptor acceptor;
  AcceptPolicy policy;
  uint32_t next_sid = 100;
  struct Confirmed {
    IPv4Address from;
    HelloMessage hello;
    uint32_t sid;
  };
  std::map<int32_t, Confirmed> peers;       // by client id
  std::map<IPv4Address, int> streams_made;  // per client address

  ServerModel() {
    // The acceptor itself holds the half-open entries; these lookups tell it about confirmed
    // peers. The first recognises a repeated HELLO by address, client stream id and nonce together
    // and returns its stream; the second tells whether an id is taken.
    acceptor.set_lookups(
        [this](const IPv4Address& from, const HelloMessage& h) -> std::optional<uint32_t> {
          for (auto& [id, c] : peers) {
            if (c.from == from && c.hello.client_stream_id == h.client_stream_id && c.hello.nonce == h.nonce)
              return c.sid;
          }
          return std::nullopt;
        },
        [this](int32_t id) { return peers.count(id) > 0; });
  }

  // What the server sends back for one HELLO (nothing, a WELCOME or a REFUSE).
  std::vector<uint8_t> on_hello(const HelloMessage& h, const IPv4Address& from, uint64_t now) {
    HelloDecision d = acceptor.on_hello(h, from, policy);
    switch (d.verdict) {
      case HelloVerdict::kIgnore:
        return {};
      case HelloVerdict::kWelcomeAgain:
        return encode_welcome(DirectAcceptor::welcome_for(h, d.server_stream_id));
      case HelloVerdict::kRefuse:
        return encode_refuse(DirectAcceptor::refuse_for(h, d.reason));
      case HelloVerdict::kAccept:
        break;
    }
    // Only an accepted HELLO uses up a stream id. The acceptor keeps the entry until it is
    // confirmed or expires, and streams_made lets the tests spot a repeat that was given a second
    // stream.
    uint32_t sid = next_sid++;
    acceptor.add(h, from, sid, now);
    streams_made[from]++;
    return encode_welcome(DirectAcceptor::welcome_for(h, sid));
  }

  // The client's first frame arrived on stream sid.
  void on_first_frame(uint32_t sid) {
    // confirm takes the entry out of the acceptor, so a second first frame on the same stream
    // would fail here.
    auto a = acceptor.confirm(sid);
    ASSERT_TRUE(a);
    peers[int32_t(a->hello.client_peer_id)] = Confirmed{a->from, a->hello, sid};
  }
};

struct Datagram {
  std::vector<uint8_t> bytes;
  IPv4Address from, to;
};

// Clients and one server over a link that loses and duplicates datagrams (seeded), on a fake
// clock stepped kStepMs at a time. The stream's first frame is reliable (the stream retransmits it),
// so it is delivered without loss.
struct Exchange {
  Exchange(int clients, double loss, double dup, uint32_t seed) : loss(loss), dup(dup), rng(seed) {
    for (int i = 0; i < clients; i++) {
      // A deque keeps earlier dialers in place as it grows. The send callback holds this, so an
      // Exchange must stay where it was constructed.
      dialers.emplace_back();
      DirectDialer& d = dialers.back();
      IPv4Address me = client_addr(i);
      d.set_send_function([this, me](const std::vector<uint8_t>& b, const IPv4Address& to) { carry(b, me, to); });
    }
  }

  void carry(const std::vector<uint8_t>& b, const IPv4Address& from, const IPv4Address& to) {
    // Loss is decided first, so only a datagram that got through can be doubled, and the copy is
    // not put to the loss test again.
    if (coin(loss)) return;
    wire.push_back({b, from, to});
    if (coin(dup)) wire.push_back({b, from, to});
  }
  bool coin(double p) { return std::uniform_real_distribution<double>(0, 1)(rng) < p; }

  void start_all() {
    for (size_t i = 0; i < dialers.size(); i++) {
      // Every client uses stream id 1, so the server has to tell them apart by address, peer id
      // and nonce.
      dialers[i].start(kServer, hello_of(1, uint32_t(10 + i), uint8_t(i * 16)), clock.now());
    }
  }

  void deliver(const Datagram& d) {
    if (d.to == kServer) {
      auto h = decode_hello(d.bytes.data(), d.bytes.size());
      ASSERT_TRUE(h);
      auto answer = server.on_hello(*h, d.from, clock.now());
      if (!answer.empty()) carry(answer, kServer, d.from);
      return;
    }
    for (size_t i = 0; i < dialers.size(); i++) {
      if (client_addr(int(i)) != d.to) continue;
      if (auto w = decode_welcome(d.bytes.data(), d.bytes.size())) {
        // on_welcome returns true only for the first matching WELCOME, so duplicates do not cause
        // a second first frame, which confirm would reject.
        if (dialers[i].on_welcome(*w, d.from)) server.on_first_frame(dialers[i].server_stream_id());
      } else if (auto r = decode_refuse(d.bytes.data(), d.bytes.size())) {
        dialers[i].on_refuse(*r, d.from);
      }
    }
  }

  static constexpr uint64_t kStepMs = 5;

  void run_for(uint64_t ms) {
    for (uint64_t t = 0; t < ms; t += kStepMs) {
      // Datagrams take one step; answers sent now travel in the next.
      std::deque<Datagram> now;
      // Swapping empties wire first, because deliver appends answers to it while the loop runs.
      now.swap(wire);
      for (auto& d : now) deliver(d);
      // Timers run after delivery, so an answer arriving in the same step as a deadline still
      // counts.
      for (auto& dl : dialers) dl.on_timer(clock.now());
      server.acceptor.expire(clock.now());
      clock.advance(kStepMs);
    }
  }

  double loss, dup;
  std::mt19937 rng;
  FakeClock clock;
  ServerModel server;
  std::deque<DirectDialer> dialers;
  std::deque<Datagram> wire;
};

TEST(DirectAccept, CleanExchangeAcceptsEveryClientUnderItsOwnId) {
  Exchange ex(3, 0, 0, 1);
  ex.start_all();
  // Two steps are enough: the first delivers the HELLOs, the second the WELCOMEs. That is over
  // before the first retry at 200 ms, hence one HELLO per client.
  ex.run_for(10);
  ASSERT_EQ(ex.server.peers.size(), 3u);
  for (size_t i = 0; i < 3; i++) {
    EXPECT_EQ(ex.dialers[i].state(), DialState::kWelcomed);
    EXPECT_EQ(ex.dialers[i].hellos_sent(), 1u);
    const auto& c = ex.server.peers.at(int32_t(10 + i));
    EXPECT_EQ(c.from, client_addr(int(i)));
    EXPECT_EQ(c.sid, ex.dialers[i].server_stream_id());
  }
  EXPECT_EQ(ex.server.acceptor.count(), 0u);
}

// Loss and duplication in both directions: every client ends welcomed or timed out, never with
// two streams on the server, and the server confirms exactly the clients that were welcomed, on
// the stream they were told.
TEST(DirectAccept, SurvivesLossAndDuplication) {
  struct Case {
    double loss, dup;
    double min_success;
  };
  // min_success is the share of 120 dials (30 seeds with 4 clients each) that must be welcomed:
  // 0.95 asks for 114, and without loss every one has to succeed.
  for (const Case& c : {Case{0.3, 0.3, 0.95}, Case{0.6, 0.5, 0.3}, Case{0.0, 0.9, 1.0}}) {
    int welcomed = 0, total = 0;
    for (uint32_t seed = 1; seed <= 30; seed++) {
      Exchange ex(4, c.loss, c.dup, seed);
      ex.start_all();
      // A HELLO sent just before the dial timeout can still open an entry; the extra lifetime and
      // 100 ms let it expire before the final count.
      ex.run_for(kDialTimeoutMs + kHalfOpenLifetimeMs + 100);
      for (size_t i = 0; i < ex.dialers.size(); i++) {
        total++;
        const DirectDialer& d = ex.dialers[i];
        ASSERT_TRUE(d.state() == DialState::kWelcomed || d.state() == DialState::kTimedOut) << to_string(d.state());
        EXPECT_LE(ex.server.streams_made[client_addr(int(i))], 1);
        auto it = ex.server.peers.find(int32_t(10 + i));
        if (d.state() == DialState::kWelcomed) {
          welcomed++;
          ASSERT_NE(it, ex.server.peers.end());
          EXPECT_EQ(it->second.sid, d.server_stream_id());
        } else {
          EXPECT_EQ(it, ex.server.peers.end());
        }
      }
      // Whatever was half-open has expired by now.
      EXPECT_EQ(ex.server.acceptor.count(), 0u);
    }
    EXPECT_GE(double(welcomed) / total, c.min_success) << "loss " << c.loss;
  }
}

TEST(DirectAccept, RepeatedHelloGetsTheSameWelcomeBeforeAndAfterConfirmation) {
  ServerModel s;
  HelloMessage h = hello_of(5, 42, 1);
  auto first = decode_welcome(s.on_hello(h, client_addr(0), 0).data(), kWelcomeSize);
  ASSERT_TRUE(first);
  // Answered from the half-open entry; after on_first_frame below, the same answer has to come
  // from the lookup in peers.
  auto again = decode_welcome(s.on_hello(h, client_addr(0), 5).data(), kWelcomeSize);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->server_stream_id, first->server_stream_id);
  s.on_first_frame(first->server_stream_id);
  auto late = decode_welcome(s.on_hello(h, client_addr(0), 50).data(), kWelcomeSize);
  ASSERT_TRUE(late);
  EXPECT_EQ(late->server_stream_id, first->server_stream_id);
  EXPECT_EQ(s.streams_made[client_addr(0)], 1);
}

TEST(DirectAccept, RefusesWhatItMustNotAccept) {
  struct Case {
    const char* name;
    HelloMessage hello;
    AcceptPolicy policy;
    RefuseReason reason;
  };
  HelloMessage bad_version = hello_of(1, 50, 1);
  bad_version.version = 2;
  HelloMessage encrypted = hello_of(1, 50, 1);
  encrypted.encrypted = true;
  const Case cases[] = {
      {"refusing", hello_of(1, 50, 1), AcceptPolicy{true, false}, RefuseReason::kRefusingNewConnections},
      {"version", bad_version, AcceptPolicy{}, RefuseReason::kBadVersion},
      {"mode", encrypted, AcceptPolicy{}, RefuseReason::kModeMismatch},
      {"id 0", hello_of(1, 0, 1), AcceptPolicy{}, RefuseReason::kBadId},
      {"id 1", hello_of(1, 1, 1), AcceptPolicy{}, RefuseReason::kBadId},
      {"id 2^31", hello_of(1, 0x80000000u, 1), AcceptPolicy{}, RefuseReason::kBadId},
      {"stream id 0", hello_of(0, 50, 1), AcceptPolicy{}, RefuseReason::kBadId},
      {"id of a peer", hello_of(1, 7, 1), AcceptPolicy{}, RefuseReason::kIdInUse},
      {"id half-open", hello_of(1, 8, 1), AcceptPolicy{}, RefuseReason::kIdInUse},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerModel s;
    // Id 7 belongs to a confirmed peer and id 8 to a half-open entry, both from other addresses
    // with other nonces, so the last two cases are collisions and not repeats.
    s.peers[7] = {client_addr(9), hello_of(3, 7, 99), 1};
    s.acceptor.add(hello_of(3, 8, 98), client_addr(8), 2, 0);
    s.policy = c.policy;
    HelloDecision d = s.acceptor.on_hello(c.hello, client_addr(1), c.policy);
    EXPECT_EQ(d.verdict, HelloVerdict::kRefuse);
    EXPECT_EQ(d.reason, c.reason);
  }
}

// A connected peer keeps its place while new clients are refused, and a repeat of its own HELLO
// is still answered with its WELCOME.
TEST(DirectAccept, RefusingKeepsConnectedPeers) {
  ServerModel s;
  HelloMessage h = hello_of(5, 42, 1);
  auto w = decode_welcome(s.on_hello(h, client_addr(0), 0).data(), kWelcomeSize);
  ASSERT_TRUE(w);
  s.on_first_frame(w->server_stream_id);
  // The policy changes after h was confirmed, so the acceptor has to recognise a repeat before it
  // applies the refusal.
  s.policy.refuse_new_connections = true;
  EXPECT_EQ(s.acceptor.on_hello(h, client_addr(0), s.policy).verdict, HelloVerdict::kWelcomeAgain);
  EXPECT_EQ(s.acceptor.on_hello(hello_of(5, 43, 2), client_addr(1), s.policy).verdict, HelloVerdict::kRefuse);
}

TEST(DirectAccept, HelloFloodIsBoundedAndExpires) {
  ServerModel s;
  int busy = 0;
  for (int i = 0; i < 1000; i++) {
    // One client per millisecond, each with its own id and address; nonce seeds repeat after 256.
    // The acceptor takes the first kMaxHalfOpenAccepts and answers the rest with kBusy.
    auto answer = s.on_hello(hello_of(1, uint32_t(100 + i), uint8_t(i)), client_addr(i), uint64_t(i));
    if (auto r = decode_refuse(answer.data(), answer.size())) busy += r->reason == RefuseReason::kBusy;
  }
  EXPECT_EQ(s.acceptor.count(), kMaxHalfOpenAccepts);
  EXPECT_EQ(busy, 1000 - int(kMaxHalfOpenAccepts));
  EXPECT_EQ(s.acceptor.next_deadline(), kHalfOpenLifetimeMs);
  // The entry admitted last was opened at kMaxHalfOpenAccepts - 1 ms, so this time covers a limit
  // of up to 64; a greater one needs a later time.
  EXPECT_EQ(s.acceptor.expire(kHalfOpenLifetimeMs + 63).size(), kMaxHalfOpenAccepts);
  EXPECT_EQ(s.acceptor.count(), 0u);
  EXPECT_EQ(s.acceptor.next_deadline(), kNoDeadline);
  EXPECT_EQ(s.acceptor.on_hello(hello_of(1, 5000, 1), client_addr(5000), s.policy).verdict, HelloVerdict::kAccept);
}

TEST(DirectDialer, BacksOffAndGivesUpAtTheDeadline) {
  FakeClock clock(0);
  std::vector<uint64_t> sent_at;
  DirectDialer d;
  d.set_send_function([&](const std::vector<uint8_t>& b, const IPv4Address& to) {
    EXPECT_EQ(to, kServer);
    EXPECT_TRUE(decode_hello(b.data(), b.size()));
    sent_at.push_back(clock.now());
  });
  d.start(kServer, hello_of(1, 9, 1), clock.now());
  while (d.waiting()) {
    // Jumping straight to each deadline makes the send times exact. The loop ends because the last
    // deadline is the dial timeout itself.
    clock.set(d.next_deadline());
    d.on_timer(clock.now());
  }
  EXPECT_EQ(d.state(), DialState::kTimedOut);
  EXPECT_EQ(clock.now(), kDialTimeoutMs);
  // The gaps double from 200 to 1600 and then hold at 2000: 200, 400, 800, 1600, 2000, 2000, 2000.
  EXPECT_EQ(sent_at, (std::vector<uint64_t>{0, 200, 600, 1400, 3000, 5000, 7000, 9000}));
  EXPECT_EQ(d.next_deadline(), kNoDeadline);
}

// Only an answer to this very attempt, from the server's address, moves the dialer.
TEST(DirectDialer, IgnoresAnswersToOtherAttempts) {
  DirectDialer d;
  HelloMessage h = hello_of(3, 9, 1);
  d.start(kServer, h, 0);
  WelcomeMessage w = DirectAcceptor::welcome_for(h, 77);
  // Each altered WELCOME differs from the good one in one field, so every rejection tests one
  // check; w itself is first tried from a wrong address.
  WelcomeMessage other_sid = w;
  other_sid.client_stream_id = 4;
  WelcomeMessage other_nonce = w;
  other_nonce.nonce.bytes[0] ^= 1;
  WelcomeMessage no_stream = w;
  no_stream.server_stream_id = 0;
  EXPECT_FALSE(d.on_welcome(w, client_addr(0)));
  EXPECT_FALSE(d.on_welcome(other_sid, kServer));
  EXPECT_FALSE(d.on_welcome(other_nonce, kServer));
  EXPECT_FALSE(d.on_welcome(no_stream, kServer));
  EXPECT_FALSE(d.on_refuse(DirectAcceptor::refuse_for(h, RefuseReason::kBusy), client_addr(0)));
  EXPECT_TRUE(d.waiting());
  EXPECT_TRUE(d.on_welcome(w, kServer));
  EXPECT_EQ(d.server_stream_id(), 77u);
  // A late REFUSE or a duplicate WELCOME changes nothing.
  EXPECT_FALSE(d.on_refuse(DirectAcceptor::refuse_for(h, RefuseReason::kBusy), kServer));
  EXPECT_FALSE(d.on_welcome(w, kServer));
  EXPECT_EQ(d.state(), DialState::kWelcomed);
}

TEST(DirectDialer, RefuseEndsTheAttempt) {
  DirectDialer d;
  HelloMessage h = hello_of(3, 9, 1);
  d.start(kServer, h, 0);
  EXPECT_TRUE(d.on_refuse(DirectAcceptor::refuse_for(h, RefuseReason::kRefusingNewConnections), kServer));
  EXPECT_EQ(d.state(), DialState::kRefused);
  EXPECT_EQ(d.refuse_reason(), RefuseReason::kRefusingNewConnections);
  // With no deadline left, the dialer asks for no further retry or timeout.
  EXPECT_EQ(d.next_deadline(), kNoDeadline);
}

}  // namespace
}  // namespace corvane
