// netlab_swarm: swarm members and a prober for the churn runs (netlab `many N`, or loopback), plus
// the bootstrap role of netlab_peer.
//
//   netlab_swarm member --seed N --members M --topic NAME --bootstrap A,B,C --seconds S [--quiet]
//   netlab_swarm probe --seed P --members M --topic NAME --bootstrap A,B,C [--timeout-ms T]
//   netlab_swarm bootstrap ...          (as netlab_peer)
//
// Members are seeds 1..M. A member joins the topic's swarm (server and client), listens on the DHT
// under its own key, answers "ping" with "pong" and sends every connected member a numbered
// reliable message every 100 ms, checking that what it receives on each connection is numbered
// 1, 2, 3... with no gap or reordering (--quiet: it sends none). It stops after --seconds or on SIGTERM (leaving the
// swarm and closing its connections). Lines on standard output, t = wall-clock milliseconds:
//   pid=<pid>
//   ready t=<t>
//   up seed=<s> t=<t>                 a connection to member s formed
//   down seed=<s> t=<t> quiet_ms=<q>  it went away; q = time since anything last came from it
//   status t=<t> connected=<s,s,...>  every second: the members connected now
//   failed seed=<s> t=<t> reason=<r>  a connection attempt to member s failed
//   gap seed=<s> want=<n> got=<m>     a reliable message lost or out of order (must never appear)
//   summary seed=<n> sent=<x> received=<y> gaps=<g> ups=<u> downs=<d>
// The prober is a fresh node outside the swarm: it looks the topic up (counting the members
// found; a lookup that misses some is repeated, up to three times) and connects to every member
// by key, exchanging a ping with each:
//   probe topic_found=<k>/<M> topic_ms=<ms> lookups=<l> topic_missing=<seeds>
//         key_connected=<c>/<M> key_ms=<ms> key_failures=<f> key_missing=<seeds>   (one line)
// Exit codes: 0 done (prober: every member reached by key, and found by topic, or at least 16 of
// them in a larger swarm), 1 failed, 3 not bootstrapped.
#include <sodium.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "encoding/records.h"
#include "engine/corvane_multiplayer_peer.h"
#include "netlab/netlab_node.h"

namespace corvane::netlab {
namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

volatile std::sig_atomic_t g_stop = 0;
void on_term(int) { g_stop = 1; }

int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void line(const std::string& s) {
  std::printf("%s\n", s.c_str());
  std::fflush(stdout);
}

struct SwarmOptions {
  RoleOptions base;
  int members = 20;
  std::string topic = "churn";
  bool quiet = false;  // member: no numbered messages, so its streams idle between keepalives
};

Bytes topic_of(const std::string& name) {
  Bytes t(32);
  crypto_generichash(t.data(), t.size(), reinterpret_cast<const uint8_t*>(name.data()), name.size(), nullptr, 0);
  return t;
}

// Identity of a seed, as netlab_peer makes it (so the two programs' seeds name the same keys).
Ed25519KeyPair identity(int seed) {
  uint8_t s[32] = {};
  std::memcpy(s, &seed, sizeof seed);
  s[31] = 0x4E;
  return Ed25519KeyPair::from_seed(s);
}

// Per-connection state of one other member.
struct Link {
  int seed = 0;
  uint64_t next_send = 1;
  std::map<std::string, uint64_t> expected;  // sender's connection tag -> next number
  int64_t last_heard_ms = 0;
};

class SwarmNode : public PeerSignalSink, public PeerConsole {
 public:
  SwarmNode(int seed, int members) : identity_(identity(seed)) {
    for (int s = 1; s <= members; ++s) {
      Bytes k = public_key_of_seed(s);
      seeds_[k] = s;
    }
    peer.set_signal_sink(this);
    peer.set_console(this);
  }

  bool join(const std::vector<std::string>& bootstrap) {
    Bytes pk(identity_.public_key, identity_.public_key + 32);
    Bytes sk(identity_.secret_key, identity_.secret_key + 64);
    int32_t rc = peer.join_dht(pk, sk, bootstrap);
    sodium_memzero(sk.data(), sk.size());
    if (rc != kOk) return false;
    return run_until([&] { return peer.get_dht_status().bootstrapped; }, 30000);
  }

  // One engine frame: poll, then hand every packet to _on_packet.
  void frame() {
    peer._poll();
    while (peer._get_available_packet_count() > 0) {
      int32_t from = peer._get_packet_peer();
      const uint8_t* buf = nullptr;
      int32_t size = 0;
      if (peer._get_packet(&buf, &size) != kOk) break;
      _on_packet(from, std::string(reinterpret_cast<const char*>(buf), size_t(size)));
    }
  }
  bool run_until(const std::function<bool()>& done, int64_t bound_ms) {
    const Clock::time_point start = Clock::now();
    for (;;) {
      frame();
      if (done()) return true;
      if (g_stop || Clock::now() - start > std::chrono::milliseconds(bound_ms)) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  void send(int32_t to, const std::string& text) {
    peer._set_target_peer(to);
    peer._set_transfer_mode(kModeReliable);
    peer._put_packet(reinterpret_cast<const uint8_t*>(text.data()), int32_t(text.size()));
  }
  // Numbered message to every connected member; the tag names this side's connection.
  void send_round() {
    for (auto& [id, link] : links_) {
      if (link.seed == 0) continue;
      send(id, "seq " + tag_ + ":" + std::to_string(id) + " " + std::to_string(link.next_send++));
      ++sent;
    }
  }
  std::string connected_seeds() const {
    std::set<int> s;
    for (const auto& [id, link] : links_) {
      if (link.seed) s.insert(link.seed);
    }
    std::string out;
    for (int x : s) out += (out.empty() ? "" : ",") + std::to_string(x);
    return out;
  }
  int seed_of(int32_t id) const {
    auto it = seeds_.find(peer.get_peer_public_key(id));
    return it == seeds_.end() ? 0 : it->second;
  }

  void peer_connected(int32_t id) override {
    connected_ids.push_back(id);
    Link& l = links_[id];
    l.seed = seed_of(id);
    l.last_heard_ms = wall_ms();
    if (l.seed) {
      ++ups;
      line("up seed=" + std::to_string(l.seed) + " t=" + std::to_string(wall_ms()));
    }
  }
  void peer_disconnected(int32_t id) override {
    auto it = links_.find(id);
    if (it == links_.end()) return;
    if (it->second.seed) {
      ++downs;
      const int64_t now = wall_ms();
      line("down seed=" + std::to_string(it->second.seed) + " t=" + std::to_string(now) +
           " quiet_ms=" + std::to_string(now - it->second.last_heard_ms));
    }
    links_.erase(it);
  }
  void dht_peer_found(const Bytes& key) override { found.insert(key); }
  void peer_connect_failed(const Bytes& key, const std::string& reason) override {
    failed_keys.push_back(key);
    failure_reasons.push_back(key_short(key_from(key.data())) + " " + reason);
    auto it = seeds_.find(key);
    line("failed seed=" + std::to_string(it == seeds_.end() ? 0 : it->second) + " t=" + std::to_string(wall_ms()) +
         " reason=" + reason);
  }
  void print(const std::string& s) override { std::fprintf(stderr, "%s\n", s.c_str()); }

  CorvaneMultiplayerPeer peer;
  std::set<Bytes> found;
  std::vector<int32_t> connected_ids;  // every connection that formed, in order
  std::vector<Bytes> failed_keys;      // every connection attempt that failed, in order
  std::vector<std::string> failure_reasons;
  std::set<int32_t> ponged;
  uint64_t sent = 0, received = 0, gaps = 0, ups = 0, downs = 0;

 private:
  void _on_packet(int32_t from, const std::string& text) {
    auto it = links_.find(from);
    if (it != links_.end()) it->second.last_heard_ms = wall_ms();
    if (text == "ping") return send(from, "pong");
    if (text == "pong") {
      ponged.insert(from);
      return;
    }
    if (text.rfind("seq ", 0) != 0 || it == links_.end()) return;
    const size_t sp = text.find(' ', 4);
    if (sp == std::string::npos) return;
    ++received;
    uint64_t& want = it->second.expected.try_emplace(text.substr(4, sp - 4), 1).first->second;
    const uint64_t got = std::strtoull(text.c_str() + sp + 1, nullptr, 10);
    if (got != want) {
      ++gaps;
      line("gap seed=" + std::to_string(it->second.seed) + " want=" + std::to_string(want) +
           " got=" + std::to_string(got));
    }
    want = got + 1;
  }

  Ed25519KeyPair identity_;
  std::string tag_ = std::to_string(getpid()) + "." + std::to_string(wall_ms());
  std::map<Bytes, int> seeds_;
  std::map<int32_t, Link> links_;
};

int run_member(const SwarmOptions& o) {
  std::signal(SIGTERM, on_term);
  line("pid=" + std::to_string(getpid()));
  SwarmNode n(o.base.seed, o.members);
  if (!n.join(o.base.bootstrap)) return 3;
  n.peer.listen_on_dht();
  if (n.peer.swarm_join(topic_of(o.topic), true, true) != kOk) return 1;
  line("ready t=" + std::to_string(wall_ms()));
  const Clock::time_point end = Clock::now() + std::chrono::seconds(o.base.seconds);
  Clock::time_point next_send = Clock::now(), next_status = Clock::now();
  while (!g_stop && Clock::now() < end) {
    n.frame();
    if (!o.quiet && Clock::now() >= next_send) {
      n.send_round();
      next_send += std::chrono::milliseconds(100);
    }
    if (Clock::now() >= next_status) {
      line("status t=" + std::to_string(wall_ms()) + " connected=" + n.connected_seeds());
      next_status += std::chrono::seconds(1);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  n.peer.swarm_leave(topic_of(o.topic));
  g_stop = 0;
  n.run_until([] { return false; }, 200);  // lets the leave go out before the close
  n.peer._close();
  line("summary seed=" + std::to_string(o.base.seed) + " sent=" + std::to_string(n.sent) +
       " received=" + std::to_string(n.received) + " gaps=" + std::to_string(n.gaps) + " ups=" + std::to_string(n.ups) +
       " downs=" + std::to_string(n.downs));
  return n.gaps == 0 ? 0 : 1;
}

int64_t ms_since(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

std::string seed_list(const std::vector<int>& seeds) {
  std::string out;
  for (int x : seeds) out += (out.empty() ? "" : ",") + std::to_string(x);
  return out.empty() ? "-" : out;
}

// A lookup answer names at most this many peers (fixed by the protocol); each holder sends its
// most recently announced ones, so in a larger swarm a lookup may miss the longest-standing
// members, which meet newcomers when those connect to them instead.
constexpr int kPeersPerAnswer = 16;

// Looks the topic up, up to three times 5 s apart (as a client would), until every member is found;
// success is every member, or at least kPeersPerAnswer of them in a larger swarm. Appends
// " topic_found=k/M topic_ms=.. lookups=.. topic_missing=.." to *report.
bool probe_topic(SwarmNode& n, const SwarmOptions& o, std::string* report) {
  const Clock::time_point start = Clock::now();
  std::vector<int> missing;
  int lookups = 0;
  auto all_found = [&] {
    missing.clear();
    for (int s = 1; s <= o.members; ++s) {
      if (!n.found.count(public_key_of_seed(s))) missing.push_back(s);
    }
    return missing.empty();
  };
  while (lookups < 3 && ms_since(start) < o.base.timeout_ms) {
    n.peer.lookup_topic(topic_of(o.topic));
    ++lookups;
    if (n.run_until(all_found, std::min<int64_t>(5000, o.base.timeout_ms - ms_since(start)))) break;
  }
  const int found = o.members - int(missing.size());
  *report += " topic_found=" + std::to_string(found) + "/" + std::to_string(o.members) +
             " topic_ms=" + std::to_string(ms_since(start)) + " lookups=" + std::to_string(lookups) +
             " topic_missing=" + seed_list(missing);
  return found >= std::min(o.members, kPeersPerAnswer);
}

// Connects to every member by key, at most kParallel attempts at a time (the connector's table is
// small), retrying a failed attempt up to four times a second apart (a refused query or a busy
// table clears once the queries in flight end), and pings each; appends " key_connected=c/M key_ms=..
// key_failures=.. key_missing=.." to *report.
bool probe_keys(SwarmNode& n, const SwarmOptions& o, std::string* report) {
  constexpr int kParallel = 8;
  const Clock::time_point start = Clock::now();
  constexpr int kTries = 5;
  std::map<int, int> tries;                // seed -> attempts started
  std::map<int, Clock::time_point> after;  // seed -> no new attempt before this
  std::set<int> open, done;
  size_t seen_ids = 0, seen_failures = 0;
  auto step = [&] {
    for (; seen_ids < n.connected_ids.size(); ++seen_ids) {
      const int32_t id = n.connected_ids[seen_ids];
      n.send(id, "ping");
      const int s = n.seed_of(id);
      open.erase(s);
      done.insert(s);
    }
    for (; seen_failures < n.failed_keys.size(); ++seen_failures) {
      Bytes k = n.failed_keys[seen_failures];
      for (int s : std::set<int>(open)) {
        if (public_key_of_seed(s) != k) continue;
        open.erase(s);
        after[s] = Clock::now() + std::chrono::seconds(1);
      }
    }
    for (int s = 1; s <= o.members && int(open.size()) < kParallel; ++s) {
      if (done.count(s) || open.count(s) || tries[s] >= kTries) continue;
      if (after.count(s) && Clock::now() < after[s]) continue;
      ++tries[s];
      open.insert(s);
      n.peer.connect_to_peer(public_key_of_seed(s));
    }
    return int(n.ponged.size()) == o.members;
  };
  n.run_until(step, o.base.timeout_ms);
  std::vector<int> missing;
  for (int s = 1; s <= o.members; ++s) {
    if (!done.count(s)) missing.push_back(s);
  }
  *report += " key_connected=" + std::to_string(n.ponged.size()) + "/" + std::to_string(o.members) +
             " key_ms=" + std::to_string(ms_since(start)) + " key_failures=" + std::to_string(n.failed_keys.size()) +
             " key_missing=" + seed_list(missing);
  return int(n.ponged.size()) == o.members;
}

int run_probe(const SwarmOptions& o) {
  SwarmNode n(o.base.seed, o.members);
  if (!n.join(o.base.bootstrap)) return 3;
  std::string report = "probe";
  const bool by_topic = probe_topic(n, o, &report);
  const bool by_key = probe_keys(n, o, &report);
  line(report);
  for (const std::string& r : n.failure_reasons) std::fprintf(stderr, "connect failed: %s\n", r.c_str());
  n.peer._close();
  return by_topic && by_key ? 0 : 1;
}

// Takes --members and --topic out of the arguments; the rest are the common role options.
bool parse(int argc, char** argv, SwarmOptions* o) {
  std::vector<char*> rest;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--quiet") {
      o->quiet = true;
      continue;
    }
    if ((a == "--members" || a == "--topic") && i + 1 < argc) {
      std::string v = argv[++i];
      if (a == "--topic") {
        o->topic = v;
      } else {
        o->members = std::atoi(v.c_str());
        if (o->members < 1 || o->members > 150) return false;
      }
      continue;
    }
    rest.push_back(argv[i]);
  }
  return parse_role_options(int(rest.size()), rest.data(), 0, &o->base);
}

}  // namespace
}  // namespace corvane::netlab

int main(int argc, char** argv) {
  using namespace corvane::netlab;
  if (sodium_init() < 0) return 1;
  const std::string role = argc > 1 ? argv[1] : "";
  if (role == "member" || role == "probe") {
    SwarmOptions o;
    if (!parse(argc, argv, &o)) {
      std::fprintf(stderr,
                   "usage: netlab_swarm member|probe --seed N --members M --topic NAME --bootstrap A,B,C\n"
                   "       [--seconds S] [--timeout-ms T]\n");
      return 2;
    }
    return role == "member" ? run_member(o) : run_probe(o);
  }
  return run_role(argc, argv, 1);
}
