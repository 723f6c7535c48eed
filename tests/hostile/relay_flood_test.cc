// A RELAY_CONNECT flood at a relay on loopback: first ends of tokens that never pair, from many
// addresses (all in 127/8) and many from one address; malformed requests; third ends for a token
// in use; attacker pairs that take splices; retransmissions. Two real ends pair through the flood
// and carry a megabyte each way; the relay's pairing table and splices stay within their limits.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>

#include "hostile/sim_attackers.h"
#include "relay/relay_loopback.h"

namespace corvane::hostile {
namespace {

using test::RelayLoopback;

struct Flood {
  std::mt19937_64 rng{23};
  uint64_t sent = 0;
  std::vector<Key32> attacker_tokens;  // first ends sent: the latest get their second ends

  IPv4Address source() {
    // Mostly many hosts, sometimes one busy one (on loopback a host is an address and port).
    if (rng() % 4 == 0) return IPv4Address::from(127, 9, 9, 9, 20000);
    return IPv4Address::from(127, uint8_t(10 + rng() % 200), uint8_t(rng()), uint8_t(1 + rng() % 250),
                             uint16_t(20000 + rng() % 40000));
  }
  Key32 key() {
    Key32 k;
    for (auto& b : k) b = uint8_t(rng());
    return k;
  }
  // One bogus request at the service; `in_use` is a token two real ends hold.
  void one(RelayService& service, uint64_t now, const Key32* in_use) {
    DhtRequest r;
    r.tid = uint16_t(rng());
    r.from = source();
    r.command = dht_cmd::kRelayConnect;
    r.has_target = true;
    RelayConnectRequest c;
    c.initiator = rng() % 2;
    c.stream_id = uint32_t(1 + rng() % 1000000);
    std::vector<uint8_t> v = encode_relay_connect_request(c);
    switch (rng() % 6) {
      case 0:
      case 1:  // a token nobody will complete
        r.target = key();
        attacker_tokens.push_back(r.target);
        break;
      case 2:  // the other end of an attacker's token: splices for the attackers
        r.target =
            attacker_tokens.empty()
                ? key()
                : attacker_tokens[attacker_tokens.size() - 1 - rng() % std::min<size_t>(attacker_tokens.size(), 32)];
        break;
      case 3:  // malformed: no target, or a value that does not read
        r.has_target = rng() % 2;
        r.target = key();
        v = random_bytes(rng, rng() % 12);
        break;
      case 4:  // a third end for the real token
        r.target = in_use ? *in_use : key();
        break;
      default:  // the same request twice
        r.target = key();
        r.value = v.data();
        r.value_len = v.size();
        service.handle_request(r, now);
        ++sent;
        break;
    }
    r.value = v.data();
    r.value_len = v.size();
    service.handle_request(r, now);
    ++sent;
  }
};

std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(i * 131 + seed + (i >> 12));
  return v;
}

TEST(HostileRelay, RelayConnectFloodLeavesRoomForARealPair) {
  RelayLoopback net;
  RelayService& service = net.service();
  const RelayLimits& lim = service.limits();
  Flood flood;
  int max_waiting = 0, max_paired = 0, max_spoken = 0, max_live = 0, max_splices = 0, max_from_busy_host = 0;
  auto check = [&] {
    const RelayPairingTable& t = service.table();
    max_waiting = std::max(max_waiting, t.waiting_count());
    max_paired = std::max(max_paired, t.paired_count());
    max_splices = std::max(max_splices, service.splice_count());
    int spoken = 0, live = 0;
    for (int i = 0; i < service.splice_count(); ++i) {
      const RelaySplice* s = service.splice(i);
      live += s->state() == SpliceState::kWaiting || s->state() == SpliceState::kActive;
      spoken += s->state() == SpliceState::kActive && (s->stats().bytes[0] || s->stats().bytes[1]);
    }
    max_spoken = std::max(max_spoken, spoken);
    max_live = std::max(max_live, live);
    max_from_busy_host = std::max(max_from_busy_host, t.waiting_from(IPv4Address::from(127, 9, 9, 9, 20000)));
  };
  auto burst = [&](int n, const Key32* in_use) {
    for (int i = 0; i < n; ++i) flood.one(service, net.relay_now(), in_use);
    check();
  };
  // The flood before the real ends arrive: the table is full of half-paired tokens.
  for (int i = 0; i < 100; ++i) {
    burst(100, nullptr);
    net.run_for(2);
  }
  RelayLoopback::End* a = net.add_end();
  RelayLoopback::End* b = net.add_end();
  const Key32 token = make_relay_token();
  const Key32 target = relay_pairing_target(token.data());
  net.ask(*a, token, true);
  net.ask(*b, token, false);
  ASSERT_TRUE(net.run_until([&] {
    burst(20, nullptr);  // the target is secret to the two ends until they use it
    const RelaySplice* s = service.find(target);
    return a->answered && b->answered && s && s->state() == SpliceState::kActive;
  })) << "the real pair did not form: "
      << to_string(a->pairing.status) << " / " << to_string(b->pairing.status) << " splices " << service.splice_count()
      << " paired " << service.table().paired_count() << " waiting " << service.table().waiting_count();
  ASSERT_TRUE(a->pairing.ok);
  ASSERT_TRUE(b->pairing.ok);

  const std::vector<uint8_t> to_b = pattern(1 << 20, 1), to_a = pattern(1 << 20, 2);
  ASSERT_GE(a->stream->write(to_b.data(), to_b.size()), 0);
  ASSERT_GE(b->stream->write(to_a.data(), to_a.size()), 0);
  ASSERT_TRUE(net.run_until([&] {
    burst(20, &target);
    return b->received.size() >= to_b.size() && a->received.size() >= to_a.size();
  })) << a->received.size()
      << " / " << b->received.size();
  EXPECT_EQ(b->received, to_b);
  EXPECT_EQ(a->received, to_a);
  EXPECT_FALSE(a->closed || b->closed);

  // Bounds: waiting ends; joined pairs that carry bytes (ours among them) and silent ones beside
  // them; splice objects alive (waiting or joined; those closing go as their streams finish).
  EXPECT_LE(max_waiting, lim.max_pending);
  EXPECT_LE(max_from_busy_host, lim.max_pending_per_host);
  EXPECT_LE(max_spoken, lim.max_splices);
  EXPECT_LE(max_paired, lim.max_splices + lim.max_pending);
  EXPECT_LE(max_live, 2 * lim.max_pending + lim.max_splices);
  EXPECT_GT(service.stats().silent_closed, 0u) << "the flood reached the bound on silent pairs";
  const RelayServiceStats& st = service.stats();
  std::fprintf(stderr,
               "[hostile] relay flood: %llu bogus RELAY_CONNECTs; the real pair formed and carried 1 MiB each way; "
               "at most %d waiting (%d from the busy host), %d paired (%d carrying bytes), %d splices alive (%d "
               "objects with those closing); %llu refused, %llu repeated, %llu waiting dropped, %llu silent pairs "
               "closed\n",
               (unsigned long long)flood.sent, max_waiting, max_from_busy_host, max_paired, max_spoken, max_live,
               max_splices, (unsigned long long)st.refused, (unsigned long long)st.repeated,
               (unsigned long long)st.waiting_dropped, (unsigned long long)st.silent_closed);
}

}  // namespace
}  // namespace corvane::hostile
