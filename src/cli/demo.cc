// corvane demo: a bootstrap node and three peers on loopback, in this process, through the
// engine host as a game drives the library. One engine runs every peer and overlay node, frame by
// frame, so every step is checked directly on the signals it causes and the whole run stays
// bounded and leaves nothing behind.

#include <sodium.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>

#include "cli/commands.h"
#include "cli/connection_path.h"
#include "cli/fetch_progress.h"
#include "cli/values.h"

namespace corvane::cli {

using godot::Array;
using godot::Dictionary;
using godot::host::MultiplayerEvent;

namespace {

// Seconds, counted from the construction of Demo, after which frames_until gives up whatever limit
// its caller asked for.
constexpr double kDemoBoundS = 60;
constexpr size_t kDemoFileBytes = 24 * 1024 * 1024;
constexpr const char* kDemoTopic = "corvane-demo/lobby";

// node stays null until start_peers reaches this peer. packets grows with each pump until a step
// clears it.
struct DemoPeer {
  std::string name;
  std::unique_ptr<PeerNode> node;
  Identity identity;
  std::set<int32_t> connected;  // engine peer ids seen in peer_connected
  std::vector<godot::host::ReceivedPacket> packets;
};

// Runs the steps in order on shared state: start_bootstrap leaves the address that start_peers
// joins through, and the later steps use the peers and identities made there. scratch_ is declared
// before the nodes, so it is destroyed after them.
class Demo {
 public:
  explicit Demo(Runtime& rt) : rt_(rt), deadline_(rt.now_s() + kDemoBoundS) {}
  int run();

 private:
  using Step = std::function<std::string(std::string* detail)>;
  bool step(const std::string& name, const Step& body);
  bool frames_until(const std::function<bool()>& done, double limit_s);
  void pump(DemoPeer& p);

  std::string start_bootstrap(std::string* detail);
  std::string start_peers(std::string* detail);
  std::string connect_by_key(std::string* detail);
  std::string exchange_packets(std::string* detail);
  std::string meet_in_swarm(std::string* detail);
  std::string put_and_get(std::string* detail);
  std::string mutable_put_and_get(std::string* detail);
  std::string share_and_fetch(std::string* detail);
  bool follow_fetches(Fetch& a, Fetch& b);

  Runtime& rt_;
  double deadline_;
  int steps_ = 0;
  ScratchDir scratch_{"corvane-demo-"};
  std::string bootstrap_address_;
  std::unique_ptr<PeerNode> bootstrap_;
  DemoPeer peers_[3];
  PathWatcher paths_;
};

// Drains the peers and tests done before looking at the clock, so a condition that already holds
// costs no frame and one met by the last frame still counts. With 10 s left to the deadline, a
// limit of 20 s becomes 10 s.
bool Demo::frames_until(const std::function<bool()>& done, double limit_s) {
  const double until = std::min(deadline_, rt_.now_s() + limit_s);
  for (;;) {
    for (DemoPeer& p : peers_) pump(p);
    if (done()) return true;
    // Interruption and time-out both give false; run() tells them apart afterwards.
    if (interrupted() || rt_.now_s() >= until) return false;
    rt_.frame();
  }
}

// What each peer's engine loop heard since the last frame.
void Demo::pump(DemoPeer& p) {
  // frames_until may run over peers that are not started yet.
  if (!p.node) return;
  // Events are applied in the order given, so connected holds who is attached now, not who ever
  // was: an id that connects and drops within one batch ends up absent.
  for (const MultiplayerEvent& e : p.node->loop().take_events()) {
    if (e.kind == MultiplayerEvent::kPeerConnected) p.connected.insert(e.peer);
    if (e.kind == MultiplayerEvent::kPeerDisconnected) p.connected.erase(e.peer);
  }
  for (auto& packet : p.node->loop().take_packets()) p.packets.push_back(std::move(packet));
}

bool Demo::step(const std::string& name, const Step& body) {
  // Numbers start at 1, and the last one is also the total that run() reports.
  const int n = ++steps_;
  const double t0 = rt_.now_s();
  std::string detail;
  std::string error = body(&detail);
  const bool ok = error.empty();
  const auto ms = int64_t((rt_.now_s() - t0) * 1000);
  JsonLine j("step");
  // On failure the error takes the place of detail, so text that a step had gathered before it
  // failed, such as the peers already started, is dropped.
  j.add("n", n).add("name", name).add("ok", ok).add("ms", ms).add("detail", ok ? detail : error);
  rt_.out().emit(j, "[" + std::to_string(n) + "] " + name + ": " + (ok ? "ok" : "FAILED") + " (" + std::to_string(ms) +
                        " ms)" + (ok ? (detail.empty() ? "" : "\n    " + detail) : "\n    " + error));
  return ok;
}

std::string Demo::start_bootstrap(std::string* detail) {
  bootstrap_ = std::make_unique<PeerNode>(rt_, "bootstrap");
  std::optional<Identity> id = generate_dht_identity(*bootstrap_);
  if (!id) return "the library cannot make DHT key pairs";
  // Port 0 lets the system pick a free one, so the real port can be read only after the bind.
  if (bootstrap_->call_error("create_server", Array::make(int64_t(0))) != 0) return "cannot bind a UDP port";
  const int64_t port = bootstrap_->dictionary("get_stats").get("bound_port", 0);
  bootstrap_address_ = "127.0.0.1:" + std::to_string(port);
  // It joins through itself, so the demo's DHT stays apart from any other node on this machine.
  DhtStart how;
  how.bootstrap = {bootstrap_address_};
  // Its only bootstrap address is its own, so there is no other node whose answer could be
  // awaited.
  how.wait_bootstrapped = false;
  StartResult r = start_dht_peer(rt_, *bootstrap_, *id, how);
  if (!r.ok()) return r.message;
  *detail = "bootstrap node on " + bootstrap_address_ + ", key " + key_short(id->public_key);
  return "";
}

std::string Demo::start_peers(std::string* detail) {
  const char* names[] = {"peer-a", "peer-b", "peer-c"};
  for (int i = 0; i < 3; i++) {
    DemoPeer& p = peers_[i];
    p.name = names[i];
    p.node = std::make_unique<PeerNode>(rt_, p.name);
    std::optional<Identity> id = generate_dht_identity(*p.node);
    if (!id) return "the library cannot make DHT key pairs";
    // Kept for later steps: peer-b's public key is what peer-a dials and what peer-c reads the
    // mutable value under.
    p.identity = *id;
    DhtStart how;
    how.bootstrap = {bootstrap_address_};
    // Keeps the wait between 1 and 15 s within what is left: 40 s left gives 15, 6 s gives 6, and
    // 0.3 s or an overdue deadline gives 1.
    how.timeout_s = std::max(1.0, std::min(15.0, deadline_ - rt_.now_s()));
    StartResult r = start_dht_peer(rt_, *p.node, p.identity, how);
    if (!r.ok()) return p.name + ": " + r.message;
    *detail += (i > 0 ? ", " : "") + p.name + " " + key_short(p.identity.public_key) + " (id " +
               std::to_string(p.node->unique_id()) + ")";
  }
  return "";
}

std::string Demo::connect_by_key(std::string* detail) {
  DemoPeer &a = peers_[0], &b = peers_[1];
  // peer-b has to listen before peer-a dials its key.
  if (b.node->call_error("listen_on_dht") != 0) return "listen_on_dht refused";
  int64_t r = a.node->call_error("connect_to_peer", Array::make(packed(b.identity.public_key)));
  if (r != 0) return std::string("connect_to_peer refused: ") + error_name(r);
  uint64_t frame = 0;
  const int32_t a_id = a.node->unique_id(), b_id = b.node->unique_id();
  bool ok = frames_until(
      [&] {
        // Samples on the first check and every fourth after it, so diagnostics are caught while
        // the attempt still runs.
        if (frame++ % 4 == 0) paths_.sample(*a.node);
        // Both ends must have seen the connection, because exchange_packets sends in both
        // directions next.
        return a.connected.count(b_id) && b.connected.count(a_id);
      },
      20);
  if (!ok) return "peer-a and peer-b did not connect within 20 s";
  // The library's own answer comes first; the sampled diagnostics serve only when it gives none.
  std::string path = peer_path(*a.node, b_id);
  if (path.empty()) path = paths_.path_for(key_hex(b.identity.public_key));
  *detail = "peer-a reached peer-b by key via " + path;
  return "";
}

// Needs the connection made by connect_by_key. Both checks look at packets[0], so neither list may
// hold an earlier packet when this starts.
std::string Demo::exchange_packets(std::string* detail) {
  DemoPeer &a = peers_[0], &b = peers_[1];
  const int32_t a_id = a.node->unique_id(), b_id = b.node->unique_id();
  const std::string ping = "ping from peer-a", pong = "pong from peer-b";
  const auto t0 = std::chrono::steady_clock::now();
  a.node->loop().send(b_id, std::vector<uint8_t>(ping.begin(), ping.end()));
  // The loop sends and receives only as frames run, so each direction is awaited before the next
  // one starts.
  if (!frames_until([&] { return !b.packets.empty(); }, 10)) return "peer-b received nothing";
  if (std::string(b.packets[0].bytes.begin(), b.packets[0].bytes.end()) != ping || b.packets[0].sender != a_id) {
    return "peer-b received something else";
  }
  b.node->loop().send(a_id, std::vector<uint8_t>(pong.begin(), pong.end()));
  if (!frames_until([&] { return !a.packets.empty(); }, 10)) return "peer-a received no answer";
  // Taken before the checks and the RTT query below, so it covers only the two crossings and the
  // frames they waited for.
  const double round_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  if (std::string(a.packets[0].bytes.begin(), a.packets[0].bytes.end()) != pong) return "the answer differs";
  Dictionary rtt = a.node->call("get_peer_rtt", Array::make(int64_t(b_id)));
  char buf[160];
  // -1 ms marks a figure that the library did not give. The casts match %lld, as int64_t is a
  // plain long on some platforms.
  std::snprintf(buf, sizeof buf, "'%s' and '%s' crossed in %.1f ms (frames included); stream srtt %lld ms, min %lld ms",
                ping.c_str(), pong.c_str(), round_ms, (long long)int64_t(rtt.get("srtt", -1)),
                (long long)int64_t(rtt.get("min_rtt", -1)));
  *detail = buf;
  a.packets.clear(), b.packets.clear();
  return "";
}

std::string Demo::meet_in_swarm(std::string* detail) {
  const Key32 topic = topic_from_text(kDemoTopic);
  // Declared before the hooks that count into it, so the hooks are destroyed first.
  int swarm_events = 0;
  std::vector<SignalHook> hooks;
  for (DemoPeer& p : peers_) {
    hooks.push_back(p.node->on("swarm_connection", [&swarm_events](const Array&) { swarm_events++; }));
    // Each peer joins as both server and client, so any of them may find the others or be found.
    if (p.node->call_error("swarm_join", Array::make(packed(topic), true, true)) != 0) return "swarm_join refused";
  }
  bool ok = frames_until(
      [&] {
        // Checks all six ordered pairs. peer-a and peer-b normally know each other from
        // connect_by_key, so the wait is mostly for peer-c's links.
        for (DemoPeer& p : peers_) {
          for (DemoPeer& q : peers_) {
            if (&p != &q && !p.connected.count(q.node->unique_id())) return false;
          }
        }
        return true;
      },
      20);
  if (!ok) return "the three peers did not all meet within 20 s";
  Dictionary s = peers_[2].node->dictionary("get_swarm_status");
  *detail = "topic '" + std::string(kDemoTopic) + "': every peer connected to the other two (" +
            std::to_string(swarm_events) + " swarm connections; peer-c knows " +
            std::to_string(int64_t(s.get("peers_known", 0))) + ")";
  return "";
}

std::string Demo::put_and_get(std::string* detail) {
  const std::string value = "hello from the corvane demo";
  Key32 stored{}, asked{};
  std::vector<uint8_t> got;
  bool put_done = false, get_done = false;
  // Hooked before the call, so a signal raised during dht_put itself is not missed. The flags are
  // declared earlier and outlive the hooks that write to them.
  SignalHook on_put =
      peers_[0].node->on("dht_put_complete", [&](const Array& a) { stored = key_of(a[0]), put_done = true; });
  SignalHook on_get =
      peers_[2].node->on("dht_get_complete", [&](const Array& a) { got = bytes_of(a[1]), get_done = true; });
  if (peers_[0].node->call_error("dht_put", Array::make(packed(std::vector<uint8_t>(value.begin(), value.end())))) !=
      0) {
    return "dht_put refused";
  }
  if (!frames_until([&] { return put_done; }, 10)) return "the put did not complete";
  // Hashes the value locally, 32 bytes without a key. A difference from the stored hash only drops
  // the words "its BLAKE2b" from the detail; the get below uses the hash that the put returned.
  crypto_generichash(asked.data(), 32, reinterpret_cast<const unsigned char*>(value.data()), value.size(), nullptr, 0);
  if (peers_[2].node->call_error("dht_get", Array::make(packed(stored))) != 0) return "dht_get refused";
  if (!frames_until([&] { return get_done; }, 10)) return "the get did not complete";
  if (std::string(got.begin(), got.end()) != value) return "peer-c got another value";
  *detail = "peer-a put '" + value + "' (hash " + key_short(stored) + (stored == asked ? ", its BLAKE2b" : "") +
            "), peer-c got it back";
  return "";
}

std::string Demo::mutable_put_and_get(std::string* detail) {
  const std::string value = "high score: 4200";
  const int64_t seq = 7;
  bool put_done = false, put_ok = false, get_done = false;
  std::vector<uint8_t> got;
  // Starts at a value that cannot equal seq, so an answer has to bring the sequence number itself.
  int64_t got_seq = -1;
  SignalHook on_put =
      peers_[1].node->on("dht_mutable_put_complete", [&](const Array& a) { put_ok = bool(a[0]), put_done = true; });
  SignalHook on_get = peers_[2].node->on("dht_mutable_get_complete", [&](const Array& a) {
    got = bytes_of(a[1]), got_seq = int64_t(a[2]), get_done = true;
  });
  const Array put = Array::make(packed(std::vector<uint8_t>(value.begin(), value.end())), seq);
  if (peers_[1].node->call_error("dht_mutable_put", put) != 0) return "dht_mutable_put refused";
  // Completion and success are separate: a put that completes with false fails here at once
  // instead of waiting out the 10 s.
  if (!frames_until([&] { return put_done; }, 10) || !put_ok) return "the mutable put did not succeed";
  const Array get = Array::make(packed(peers_[1].identity.public_key), int64_t(0));
  if (peers_[2].node->call_error("dht_mutable_get", get) != 0) return "dht_mutable_get refused";
  if (!frames_until([&] { return get_done; }, 10)) return "the mutable get did not complete";
  // The value alone is not enough; the sequence number must also come back as 7.
  if (std::string(got.begin(), got.end()) != value || got_seq != seq) return "peer-c got another value or seq";
  *detail = "peer-b signed '" + value + "' at seq " + std::to_string(seq) + ", peer-c read it under peer-b's key";
  return "";
}

// Compares in blocks of 64 KiB, so memory stays small whatever the file size. A file that cannot
// be opened counts as different.
bool same_file(const std::string& a, const std::string& b) {
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  if (!fa || !fb) return false;
  std::vector<char> ba(64 * 1024), bb(64 * 1024);
  for (;;) {
    fa.read(ba.data(), std::streamsize(ba.size()));
    fb.read(bb.data(), std::streamsize(bb.size()));
    // Files of unequal length differ in gcount at some block. Only gcount bytes are compared,
    // since the rest of a buffer is left over from the block before.
    if (fa.gcount() != fb.gcount() || std::memcmp(ba.data(), bb.data(), size_t(fa.gcount())) != 0) return false;
    // A read of nothing ends the loop, but only end of file on both sides means equal; a read
    // error also gives 0. The demo's 24 MiB take 384 full blocks and then this empty one.
    if (fa.gcount() == 0) return fa.eof() && fb.eof();
  }
}

// Random bytes, so no chunk of the file repeats another.
bool write_random_file(const std::string& path, size_t size) {
  std::vector<uint8_t> bytes(size);
  randombytes_buf(bytes.data(), bytes.size());
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  return bool(f);
}

std::string Demo::share_and_fetch(std::string* detail) {
  const std::string source = scratch_.path() + "/map.bin";
  if (!write_random_file(source, kDemoFileBytes)) return "cannot write the demo file";
  // Declared before the two fetches, which refer to these nodes and must be destroyed first.
  std::vector<std::unique_ptr<OverlayNode>> nodes;
  for (DemoPeer& p : peers_) {
    nodes.push_back(std::make_unique<OverlayNode>(rt_, scratch_.path() + "/store-" + p.name));
    std::string error;
    if (!nodes.back()->start(*p.node, &error)) return p.name + ": " + error;
  }
  const std::string hash = nodes[0]->content_hash_of(source);
  // Only peer-a has the file at this point, so the copies have to travel over the connections made
  // in the earlier steps.
  nodes[0]->serve(hash, source);
  Fetch fb(*nodes[1], hash, scratch_.path() + "/map-b.bin", "peer-b");
  Fetch fc(*nodes[2], hash, scratch_.path() + "/map-c.bin", "peer-c");
  // True means only that both have ended, whether well or not, so each outcome is checked below.
  if (!follow_fetches(fb, fc)) return "the fetches did not finish within 25 s";
  for (Fetch* f : {&fb, &fc}) {
    if (!f->succeeded()) return "fetch failed: " + f->reason();
    // Compares the bytes directly as well as the hash, so the check does not rest on the overlay's
    // hashing alone.
    if (!same_file(source, f->path()) || nodes[0]->content_hash_of(f->path()) != hash) return "a fetched copy differs";
  }
  *detail = "peer-a shared " + format_bytes(kDemoFileBytes) + " (" + hash.substr(0, 16) +
            "...); peer-b and peer-c fetched and verified it";
  return "";
}

bool Demo::follow_fetches(Fetch& a, Fetch& b) {
  rt_.out().set_draws_bars(stdout_is_terminal());
  ProgressDisplay display(rt_.out());
  display.add(&a), display.add(&b);
  a.start(rt_.now_s()), b.start(rt_.now_s());
  // The 25 s are also cut short by the demo's deadline, as in every other wait.
  bool ok = frames_until(
      [&] {
        display.refresh(rt_.now_s());
        return a.finished() && b.finished();
      },
      25);
  display.close();
  return ok;
}

int Demo::run() {
  rt_.out().note("corvane demo: a bootstrap node and three peers on loopback, driven through the engine host");
  const std::pair<const char*, std::string (Demo::*)(std::string*)> steps[] = {
      {"start a bootstrap node", &Demo::start_bootstrap},
      {"three peers join the DHT", &Demo::start_peers},
      {"peer-a connects to peer-b by public key", &Demo::connect_by_key},
      {"engine packets both ways", &Demo::exchange_packets},
      {"all three meet in a swarm topic", &Demo::meet_in_swarm},
      {"immutable put and get", &Demo::put_and_get},
      {"mutable put and get", &Demo::mutable_put_and_get},
      {"share a file, fetch it twice, verify", &Demo::share_and_fetch},
  };
  // Stops at the first failure, since later steps need the nodes and connections of earlier ones.
  for (const auto& [name, body] : steps) {
    if (scratch_.path().empty()) return fail(rt_, kExitFailure, "cannot make a scratch directory");
    // The init capture is needed because C++17 does not let a lambda capture a structured binding
    // by its name.
    if (!step(name, [this, body = body](std::string* d) { return (this->*body)(d); })) {
      rt_.out().emit(JsonLine("demo").add("ok", false), "demo FAILED");
      // An interrupt makes the running wait fail, so the step reads as FAILED, yet the command
      // exits as a normal stop.
      return interrupted() ? kExitOk : kExitFailure;
    }
  }
  rt_.out().emit(JsonLine("demo").add("ok", true).add("steps", steps_), "demo passed: every step worked");
  return kExitOk;
}

}  // namespace

// The temporary lives until the end of this statement, so the nodes and then the scratch directory
// are torn down before the exit code is returned.
int run_demo(Runtime& rt) { return Demo(rt).run(); }

}  // namespace corvane::cli
