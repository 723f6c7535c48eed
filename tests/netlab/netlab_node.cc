/*
 * Runs one of three roles for network trials: a bootstrap node, a listener, or a connector that
 * makes repeated attempts. run_role() parses the options and picks the role; each role builds a
 * Node, joins the DHT and then drives everything through run_until(), since the peer is only
 * polled from frame(). Signals and packets are recorded during a frame, and the waiting condition
 * looks at them right after. Results go to stdout as one line per event, the peer's own messages
 * to stderr, and the exit code sums up the run.
 */
#include "netlab/netlab_node.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "encoding/records.h"
#include "engine/corvane_multiplayer_peer.h"

namespace corvane::netlab {

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

// The same seed gives the same key pair in every process, so one node can work out another's
// public key without any exchange.
Ed25519KeyPair identity_of_seed(int seed) {
  uint8_t s[32] = {};
  std::memcpy(s, &seed, sizeof seed);
  s[31] = 0x4E;  // apart from other tools' seeds
  return Ed25519KeyPair::from_seed(s);
}

int64_t ms_since(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

void line(const std::string& s) {
  // Flushed at once, because stdout into a pipe is block buffered and a script waiting for "ready"
  // would not see it.
  std::printf("%s\n", s.c_str());
  std::fflush(stdout);
}

// One node, polled like the engine polls its peer.
class Node : public PeerSignalSink, public PeerConsole {
 public:
  explicit Node(int seed) : identity_(identity_of_seed(seed)) {
    peer.set_signal_sink(this);
    peer.set_console(this);
  }

  int32_t join(const std::vector<std::string>& bootstrap) {
    Bytes pk(identity_.public_key, identity_.public_key + 32);
    Bytes sk(identity_.secret_key, identity_.secret_key + 64);
    int32_t rc = peer.join_dht(pk, sk, bootstrap);
    std::fill(sk.begin(), sk.end(), 0);
    return rc;
  }
  void frame() {
    // Polling comes first: it brings in the packets read below and the connection state noted
    // next.
    peer._poll();
    _note_seen();
    while (peer._get_available_packet_count() > 0) {
      // Asked before _get_packet(), as it names the sender of the next packet in the queue, which
      // _get_packet() then removes.
      int32_t from = peer._get_packet_peer();
      const uint8_t* buf = nullptr;
      int32_t size = 0;
      if (peer._get_packet(&buf, &size) != kOk) break;
      if (on_packet) on_packet(from, std::string(reinterpret_cast<const char*>(buf), size_t(size)));
    }
  }
  // Frames 1 ms apart until done() or the bound; true when done.
  bool run_until(const std::function<bool()>& done, int64_t bound_ms) {
    // The condition is tested after each frame and before the clock, so even a bound of 0 runs one
    // frame. A condition that stays false turns this into a plain timed run.
    const Clock::time_point start = Clock::now();
    for (;;) {
      frame();
      if (done()) return true;
      if (ms_since(start) > bound_ms) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  void send(int32_t to, const std::string& text) {
    // Target and mode are settings of the peer that apply to the next packet put, so both are set
    // on each send.
    peer._set_target_peer(to);
    peer._set_transfer_mode(kModeReliable);
    peer._put_packet(reinterpret_cast<const uint8_t*>(text.data()), int32_t(text.size()));
  }
  bool bootstrapped() const { return peer.get_dht_status().bootstrapped; }
  // Every host learnt for the peer, comma separated (see the header).
  std::string seen_hosts(int32_t id) {
    // The live address may not have shown up in the diagnostics, so it is added before listing.
    // The set belongs to the whole node; id only selects this address. Being a std::set, it lists
    // each host once, in sorted order.
    if (std::optional<IPv4Address> a = peer.transport().peer_remote_address(id)) seen_.insert(a->host_string());
    std::string out;
    for (const std::string& h : seen_) out += (out.empty() ? "" : ",") + h;
    return out;
  }

  // The signals only append to lists. The roles read those between frames, so nothing is sent from
  // inside a signal.
  void peer_connected(int32_t id) override { connected.push_back(id); }
  void peer_connect_failed(const Bytes&, const std::string& reason) override { failures.push_back(reason); }
  void print(const std::string& s) override { std::fprintf(stderr, "%s\n", s.c_str()); }

  CorvaneMultiplayerPeer peer;
  std::vector<int32_t> connected;
  std::vector<std::string> failures;
  std::function<void(int32_t from, const std::string& text)> on_packet;

 private:
  void _note_seen() {
    for (const ConnectionDiagnostic& d : peer.get_connection_diagnostics()) _note(d);
    // Attempts that ended between two frames.
    for (const ConnectionSnapshot& s : peer.transport().finished_connection_snapshots()) {
      _note(connection_diagnostic(s));
    }
  }
  void _note(const ConnectionDiagnostic& d) {
    auto add = [this](const std::string& address) {
      // Cuts the port off "host:port". Without a colon, find() gives npos and the whole string is
      // kept.
      const std::string host = address.substr(0, address.find(':'));
      if (!host.empty() && host != "0.0.0.0") seen_.insert(host);
    };
    add(d.relay);
    add(d.server);
    add(d.punched_address);
    add(d.relay_node);
    for (const std::string& a : d.remote_addresses) add(a);
  }

  Ed25519KeyPair identity_;
  std::set<std::string> seen_;
};

int32_t id_of_seed(int seed) {
  Bytes pk = public_key_of_seed(seed);
  // The peer id follows from the public key, so the connector knows which id to wait for before
  // any contact.
  return peer_id_of_key(key_from(pk.data()));
}

struct Attempt {
  bool ok = false;
  int64_t ms = 0;
  std::string detail;  // path or reason
};

Attempt connect_once(const RoleOptions& o, int attempt) {
  Attempt a;
  // Every attempt gets a fresh node with its own identity: seed 7, attempt 2 uses seed 7002. No
  // connection or learnt address carries over from the attempt before.
  Node n(o.seed * 1000 + attempt);
  if (o.force_relay) n.peer.set_force_relay(true);
  if (n.join(o.bootstrap) != kOk || !n.run_until([&] { return n.bootstrapped(); }, 20000)) {
    a.detail = "not bootstrapped";
    return a;
  }
  const int32_t remote = id_of_seed(o.remote_seed);
  bool pong = false;
  // Stays true once set, and counts only a pong from the intended peer.
  n.on_packet = [&](int32_t from, const std::string& text) { pong = pong || (from == remote && text == "pong"); };
  // Started after bootstrapping, so the reported time covers connecting alone.
  const Clock::time_point start = Clock::now();
  n.peer.connect_to_peer(public_key_of_seed(o.remote_seed));
  auto connected = [&] {
    for (int32_t id : n.connected) {
      if (id == remote) return true;
    }
    return false;
  };
  // A failure ends the wait early. The result is not used, because connected() is asked again
  // below and tells success from failure and timeout.
  n.run_until([&] { return connected() || !n.failures.empty(); }, o.timeout_ms);
  a.ms = ms_since(start);
  if (!connected()) {
    a.detail = n.failures.empty() ? "timeout" : n.failures[0];
    return a;
  }
  n.send(remote, "ping");
  // A connection counts only if data makes the round trip; a connect without a pong within 5
  // seconds is reported as "no data".
  a.ok = n.run_until([&] { return pong; }, 5000);
  // Path and hosts are read before _close(), while the connection still exists.
  a.detail = a.ok ? n.peer.get_peer_path(remote) + " seen=" + n.seen_hosts(remote) : "no data";
  n.peer._close();
  return a;
}

}  // namespace

std::vector<uint8_t> public_key_of_seed(int seed) {
  Ed25519KeyPair k = identity_of_seed(seed);
  return Bytes(k.public_key, k.public_key + 32);
}

int run_bootstrap(const RoleOptions& o) {
  Node n(o.seed);
  // Bind address and relay setting are applied before create_server() opens the socket. Any setup
  // step that fails ends the role with 1.
  if (!o.bind.empty() && n.peer.set_bind_address(o.bind) != kOk) return 1;
  if (o.relay && n.peer.set_relay_enabled(true) != kOk) return 1;
  if (n.peer.create_server(o.port) != kOk) return 1;
  // Without a list the node is the first of its DHT (its list names only itself).
  std::vector<std::string> list = o.bootstrap;
  // Possible only after create_server(), when the port actually bound is known.
  if (list.empty()) list.push_back("127.0.0.1:" + std::to_string(n.peer.get_stats().bound_port));
  if (n.join(list) != kOk) return 1;
  line("bootstrap port=" + std::to_string(n.peer.get_stats().bound_port));
  n.run_until([] { return false; }, int64_t(o.seconds) * 1000);
  return 0;
}

int run_listen(const RoleOptions& o) {
  Node n(o.seed);
  if (o.force_relay) n.peer.set_force_relay(true);
  if (n.join(o.bootstrap) != kOk) return 1;
  // 3 tells a node that never reached the DHT from one that could not start, which gives 1.
  if (!n.run_until([&] { return n.bootstrapped(); }, 30000)) return 3;
  n.peer.listen_on_dht();
  n.on_packet = [&](int32_t from, const std::string& text) {
    if (text == "ping") n.send(from, "pong");
  };
  // Index of the first connection not yet printed, kept across both waits so each is reported
  // once.
  size_t reported = 0;
  auto report = [&] {
    for (; reported < n.connected.size(); ++reported) {
      int32_t id = n.connected[reported];
      line("connected peer=" + std::to_string(id) + " path=" + n.peer.get_peer_path(id) + " seen=" + n.seen_hosts(id));
    }
    // Never done, so run_until() serves for its full time and report() runs after each frame.
    return false;
  };
  // Time for its own record to reach the nodes that hold it.
  n.run_until(report, 1500);
  // Printed only after the wait above, so a script can start its connectors on this line. A
  // "connected" line may still come before it.
  line("ready");
  n.run_until(report, int64_t(o.seconds) * 1000);
  return 0;
}

int run_connect(const RoleOptions& o) {
  int good = 0;
  for (int i = 1; i <= o.attempts; ++i) {
    Attempt a = connect_once(o, i);
    good += a.ok ? 1 : 0;
    line("attempt=" + std::to_string(i) + " ok=" + (a.ok ? "1" : "0") + " ms=" + std::to_string(a.ms) +
         (a.ok ? " path=" : " reason=") + a.detail);
  }
  // Success means all or nothing: with 3 attempts and 2 good, the code is 1 whether failure was
  // expected or not.
  return o.expect_fail ? (good == 0 ? 0 : 1) : (good == o.attempts ? 0 : 1);
}

static bool to_int(const std::string& s, int* out) {
  char* end = nullptr;
  long v = std::strtol(s.c_str(), &end, 10);
  // Takes 0 to 1000000000 with nothing after the digits, so "12x" fails. A value too big for long
  // is clamped by strtol and fails the upper bound. On failure *out is left alone.
  if (s.empty() || *end != 0 || v < 0 || v > 1000000000) return false;
  *out = int(v);
  return true;
}

bool parse_role_options(int argc, char** argv, int first, RoleOptions* out) {
  for (int i = first; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--expect-fail" || a == "--relay" || a == "--force-relay") {
      // These three take no value; every other option uses up the argument after it.
      bool& flag = a == "--expect-fail" ? out->expect_fail : a == "--relay" ? out->relay : out->force_relay;
      flag = true;
      continue;
    }
    if (i + 1 >= argc) return false;
    std::string v = argv[++i];
    if (a == "--bind") {
      out->bind = v;
    } else if (a == "--bootstrap") {
      // Empty parts are skipped, so "a,,b" gives a and b. The last step moves past v.size() and
      // ends the loop. Giving the option twice adds to the list.
      for (size_t at = 0; at <= v.size();) {
        size_t comma = v.find(',', at);
        if (comma == std::string::npos) comma = v.size();
        if (comma > at) out->bootstrap.push_back(v.substr(at, comma - at));
        at = comma + 1;
      }
    } else if (a == "--port") {
      if (!to_int(v, &out->port)) return false;
    } else if (a == "--seed") {
      if (!to_int(v, &out->seed)) return false;
    } else if (a == "--remote-seed") {
      if (!to_int(v, &out->remote_seed)) return false;
    } else if (a == "--seconds") {
      if (!to_int(v, &out->seconds)) return false;
    } else if (a == "--attempts") {
      if (!to_int(v, &out->attempts)) return false;
    } else if (a == "--timeout-ms") {
      if (!to_int(v, &out->timeout_ms)) return false;
    } else {
      return false;
    }
  }
  return true;
}

int run_role(int argc, char** argv, int first) {
  // 2 stands for wrong usage: no role, a bad option or an unknown role name.
  if (first >= argc) return 2;
  RoleOptions o;
  if (!parse_role_options(argc, argv, first + 1, &o)) return 2;
  std::string role = argv[first];
  if (role == "bootstrap") return run_bootstrap(o);
  if (role == "listen") return run_listen(o);
  if (role == "connect") return run_connect(o);
  return 2;
}

}  // namespace corvane::netlab
