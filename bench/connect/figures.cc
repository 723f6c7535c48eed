/*
 * Turns measurements into printed figures: connector output lines become Outcomes, which
 * report_place reduces to a median time and a success rate, and figure_swarm_converge times whole
 * networks of peers built in this process. Each swarm run starts from new nodes and a new topic,
 * and its waits go through frames_until, which polls the nodes from the calling thread. Both kinds
 * of result leave through Report::figure.
 */
#include "figures.h"

#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include "engine/corvane_multiplayer_peer.h"

namespace corvane::bench {

void Report::figure(const std::string& name, double value, const std::string& unit, const std::string& peer) {
  // The strings go in unescaped, so they must hold no quotes or backslashes.
  std::printf("{\"bench\": \"connect\", \"name\": \"%s\", \"value\": %.3f, \"unit\": \"%s\", \"peer\": \"%s\"}\n",
              name.c_str(), value, unit.c_str(), peer.c_str());
  // A piped standard output is fully buffered; the flush brings each figure out as soon as it is
  // known.
  std::fflush(stdout);
  std::fprintf(stderr, "connect: %-20s %-16s %12.3f %s\n", name.c_str(), peer.c_str(), value, unit.c_str());
}

namespace {

// The value of `key=` in a line of space-separated fields; the last field runs to the line's end.
std::string field(const std::string& line, const std::string& key) {
  size_t at = line.find(key + "=");
  if (at == std::string::npos) return "";
  at += key.size() + 1;
  if (key == "path" || key == "reason") return line.substr(at);
  // Without a later space find gives npos, and the oversized length makes substr stop at the
  // line's end. In "attempt=3 ok=1 ms=42 path=x" the key "ms" gives "42".
  return line.substr(at, line.find(' ', at) - at);
}

}  // namespace

void Outcomes::add(const std::string& line) {
  // Other output of the role is ignored. Each accepted line adds one entry to details and one to
  // either connected_ms or failed_ms.
  if (line.rfind("attempt=", 0) != 0) return;
  const int64_t ms = std::atoll(field(line, "ms").c_str());
  if (field(line, "ok") == "1") {
    connected_ms.push_back(ms);
    details.push_back(field(line, "path"));
  } else {
    failed_ms.push_back(ms);
    details.push_back(field(line, "reason"));
  }
}

// Takes p as a fraction from 0 to 1 and returns the value at the nearest rank, without
// interpolating. Four values at p = 0.5 give 0.5 * 3 + 0.5 = 2, the third smallest. The vector is
// a copy because it gets sorted; an empty one gives 0.
double percentile(std::vector<int64_t> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  size_t i = size_t(p * double(values.size() - 1) + 0.5);
  return double(values[std::min(i, values.size() - 1)]);
}

void report_place(Report& report, const std::string& place, int attempts, const Outcomes& out) {
  std::map<std::string, int> ways;
  for (const std::string& d : out.details) ways[d]++;
  std::string summary;
  for (const auto& [way, n] : ways) summary.append(" ").append(std::to_string(n)).append("x ").append(way).append(";");
  std::fprintf(stderr, "connect: %s: %zu of %d attempts connected;%s\n", place.c_str(), out.connected_ms.size(),
               attempts, summary.c_str());
  if (!out.connected_ms.empty()) {
    report.figure("connect_p50_ms", percentile(out.connected_ms, 0.5), "ms", place);
  } else if (!out.failed_ms.empty()) {
    // With no outcome at all neither time is reported, but success_rate still is, as 0.
    report.figure("fail_p50_ms", percentile(out.failed_ms, 0.5), "ms", place);
  }
  // Divides by the planned attempts, so one that left no line counts as a failure: 18 connected of
  // 20 give 90.
  report.figure("success_rate", attempts > 0 ? 100.0 * double(out.connected_ms.size()) / attempts : 0, "%", place);
}

// ---- swarm convergence, in this process ----

namespace {

using Clock = std::chrono::steady_clock;

// A peer of the swarm that records who is connected to it right now. The peer is given this
// object's address as its sink, so a node must stay where it was built; the vectors therefore hold
// unique_ptrs.
struct SwarmNode : PeerSignalSink {
  SwarmNode() {
    keys = CorvaneMultiplayerPeer::generate_dht_keypair();
    peer.set_signal_sink(this);
  }
  void peer_connected(int32_t id) override { connected.insert(id); }
  void peer_disconnected(int32_t id) override { connected.erase(id); }
  int32_t id() const { return peer_id_of_key(key_from(keys.public_key.data())); }

  CorvaneMultiplayerPeer peer;
  ScriptKeyPair keys;
  std::set<int32_t> connected;
};

// Polls every node before each test of `done`, so the test runs at least once even with a bound of
// 0.
bool frames_until(std::vector<std::unique_ptr<SwarmNode>>& nodes, const std::function<bool()>& done, int bound_ms) {
  const Clock::time_point until = Clock::now() + std::chrono::milliseconds(bound_ms);
  for (;;) {
    for (auto& n : nodes) n->peer._poll();
    if (done()) return true;
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// One run: ms until all are connected to all, or -1.
int64_t swarm_run(int peers) {
  std::vector<std::unique_ptr<SwarmNode>> nodes;
  nodes.push_back(std::make_unique<SwarmNode>());
  SwarmNode& boot = *nodes[0];
  if (boot.peer.create_server(0) != kOk) return -1;
  // The server was asked for port 0, so the address for the others is made from the port it
  // reports.
  const std::string list = "127.0.0.1:" + std::to_string(boot.peer.get_stats().bound_port);
  boot.peer.join_dht(boot.keys.public_key, boot.keys.secret_key, {list});
  // The bootstrap node comes on top of `peers`: 10 peers make 11 nodes, and index 0 stays out of
  // the topic and the convergence check.
  for (int i = 0; i < peers; ++i) {
    nodes.push_back(std::make_unique<SwarmNode>());
    nodes.back()->peer.join_dht(nodes.back()->keys.public_key, nodes.back()->keys.secret_key, {list});
  }
  auto all_bootstrapped = [&] {
    for (auto& n : nodes) {
      if (!n->peer.get_dht_status().bootstrapped) return false;
    }
    return true;
  };
  if (!frames_until(nodes, all_bootstrapped, 20000)) return -1;
  std::vector<uint8_t> topic(32);
  randombytes_buf(topic.data(), topic.size());
  // Started after every node has bootstrapped, so the figure leaves out joining the DHT.
  const Clock::time_point start = Clock::now();
  for (size_t i = 1; i < nodes.size(); ++i) nodes[i]->peer.swarm_join(topic, true, true);
  auto converged = [&] {
    for (size_t i = 1; i < nodes.size(); ++i) {
      for (size_t j = 1; j < nodes.size(); ++j) {
        // Both directions of a pair are checked, 90 entries for 10 peers, and a peer that drops
        // out again makes the check fail.
        if (i != j && !nodes[i]->connected.count(nodes[j]->id())) return false;
      }
    }
    return true;
  };
  if (!frames_until(nodes, converged, 60000)) return -1;
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

}  // namespace

void figure_swarm_converge(Report& report, int peers) {
  std::vector<int64_t> runs;
  for (int r = 0; r < 3; ++r) {
    int64_t ms = swarm_run(peers);
    std::fprintf(stderr, "connect: swarm of %d, run %d: %s\n", peers, r + 1,
                 ms < 0 ? "did not converge in 60 s" : (std::to_string(ms) + " ms").c_str());
    if (ms >= 0) runs.push_back(ms);
  }
  if (runs.empty()) return;
  // Failed runs are left out of the median. With two left, the index is 0.5 * 1 + 0.5 = 1, the
  // slower one.
  report.figure("swarm_converge_ms", percentile(runs, 0.5), "ms", "ours");
}

}  // namespace corvane::bench
