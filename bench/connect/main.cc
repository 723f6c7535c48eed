// bench_connect: connecting by public key. For each place (loopback, then every netlab topology
// when the machine allows it: root, nftables, ../shared/netlab) it runs three bootstrap nodes, a
// listener and a connector that dials the listener by key again and again, each attempt as a fresh
// node, and reports the time from connect_to_peer to "peer_connected" (p50 over the attempts that
// connected) and the share of attempts that connected and exchanged a ping; the bootstrap nodes
// relay, so pair-random connects through a relay, and relay-forced runs the open topology with
// both players forced through one. Then the time a swarm of 10 peers on one topic takes until
// every peer is connected to every other, and bulk throughput through a relay against a direct
// path (relay_bulk.cc).
//
// The roles run as child processes of this program (`bench_connect --role ...`, the roles of
// tests/netlab/netlab_node.h), inside the lab's hosts through `netlab exec`. Loopback and lab
// addresses only.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "child.h"
#include "figures.h"
#include "netlab/netlab_node.h"
#include "testkit/loopback_port.h"

namespace corvane::bench {

namespace {

struct Place {
  const char* name;      // the figure's peer
  const char* topology;  // netlab topology; null = loopback
  int attempts;
  bool fresh_listener;       // a new listener for every attempt
  bool force_relay = false;  // both players connect only through a relay
};

// Consistent-to-random punches are few: a side behind a random NAT punches toward one peer at a
// time and waits 20 s before the next, so each attempt gets its own listener, and they take
// seconds each. Random-to-random cannot punch and goes through a relay (the bootstrap nodes
// relay), as does every attempt of relay-forced (the open topology, both players hidden).
constexpr int kAttemptsPerListener = 10;

const Place kPlaces[] = {
    {"loopback", nullptr, 20, false},
    {"open", "open", 20, false},
    {"lan", "lan", 20, false},
    {"pair-consistent", "pair-consistent", 20, false},
    {"pair-mixed", "pair-mixed", 5, true},
    {"pair-random", "pair-random", 10, false},
    {"relay-forced", "open", 10, false, true},
};

using testkit::free_loopback_port;

std::string self_path() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  buf[n] = 0;
  return buf;
}

struct Runner {
  std::string self;
  std::string netlab;
  const Place* place = nullptr;
  std::string bootstrap;
  std::vector<std::unique_ptr<Child>> boots;
  int logs = 0;

  // The role's command line, inside `host` when the place is a lab.
  // Where a role's standard error goes: $BENCH_CONNECT_LOGS/<place>-<role>-<n>.log, or nowhere.
  std::string err_path(const std::string& role) {
    const char* dir = std::getenv("BENCH_CONNECT_LOGS");
    if (!dir || !*dir) return "";
    return std::string(dir) + "/" + place->name + "-" + role + "-" + std::to_string(++logs) + ".log";
  }
  std::vector<std::string> command(const char* host, std::vector<std::string> args) const {
    std::vector<std::string> cmd;
    if (place->topology) cmd = {"/bin/bash", netlab, "exec", host, "timeout", "300"};
    cmd.push_back(self);
    cmd.push_back("--role");
    cmd.insert(cmd.end(), args.begin(), args.end());
    return cmd;
  }
  // Three bootstrap nodes, each listing all three: in the lab on boot1..3, on loopback at
  // 127.0.0.1, 127.0.0.2 and 127.0.0.3 on one port, each bound to its own address (the shape of
  // the default bootstrap list).
  bool start_bootstrap() {
    const uint16_t port = place->topology ? 49737 : free_loopback_port();
    std::string list;
    for (int i = 1; i <= 3; ++i) {
      if (!list.empty()) list.append(",");
      list.append(boot_host(i)).append(":").append(std::to_string(port));
    }
    bootstrap = list;
    for (int i = 1; i <= 3; ++i) {
      std::vector<std::string> args = {
          "bootstrap", "--seed", std::to_string(900 + i), "--port", std::to_string(port), "--bootstrap", bootstrap,
          "--seconds", "280"};
      args.push_back("--relay");  // the lab's bootstrap nodes are its relays
      if (!place->topology) args.insert(args.end(), {"--bind", boot_host(i)});
      const std::string host = "boot" + std::to_string(i);
      boots.push_back(std::make_unique<Child>(command(host.c_str(), args), err_path("bootstrap")));
    }
    for (auto& b : boots) {
      if (!b->wait_for("bootstrap port=", nullptr, 10000)) return false;
    }
    // Bootstrap nodes are long-lived: they have claimed their ids before peers come, and a peer
    // that announces into a network younger than that may not be found until it announces again.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    return true;
  }
  std::string boot_host(int i) const {
    return std::string(place->topology ? "198.51.100.1" : "127.0.0.") + std::to_string(i);
  }
  std::unique_ptr<Child> start_listener(int seed) {
    std::vector<std::string> args = {"listen",    "--seed", std::to_string(seed), "--bootstrap", bootstrap,
                                     "--seconds", "280"};
    if (place->force_relay) args.push_back("--force-relay");
    auto l = std::make_unique<Child>(command("peer2", args), err_path("listen"));
    if (!l->wait_for("ready", nullptr, 35000)) return nullptr;
    return l;
  }
  // Runs `attempts` connector attempts against the listener of `seed`, adding their outcomes.
  void connect(int seed, int attempts, int first, Outcomes* out) {
    std::vector<std::string> args = {"connect",
                                     "--seed",
                                     std::to_string(first),
                                     "--remote-seed",
                                     std::to_string(seed),
                                     "--attempts",
                                     std::to_string(attempts),
                                     "--bootstrap",
                                     bootstrap,
                                     "--timeout-ms",
                                     "35000"};
    if (place->force_relay) args.push_back("--force-relay");
    Child c(command("peer1", args), err_path("connect"));
    std::string line;
    while (c.read_line(&line, 60000)) out->add(line);
    c.wait(5000);
  }
  bool run(Outcomes* out) {
    if (!start_bootstrap()) return false;
    if (!place->fresh_listener) {
      // A listener answers at most 16 handshakes in 30 s (its handshake pool keeps a finished
      // slot that long), so the attempts are shared between listeners, 10 each, all started
      // before the first attempt.
      std::vector<std::unique_ptr<Child>> listeners;
      for (int done = 0; done < place->attempts; done += kAttemptsPerListener) {
        listeners.push_back(start_listener(2 + int(listeners.size())));
        if (!listeners.back()) return false;
      }
      for (int l = 0, done = 0; done < place->attempts; done += kAttemptsPerListener, ++l) {
        connect(2 + l, std::min(kAttemptsPerListener, place->attempts - done), 1 + l, out);
      }
      return true;
    }
    for (int i = 0; i < place->attempts; ++i) {
      std::unique_ptr<Child> l = start_listener(100 + i);
      if (!l) return false;
      connect(100 + i, 1, 10 + i, out);
    }
    return true;
  }
};

bool lab_available(const std::string& netlab) {
  if (geteuid() != 0 || access(netlab.c_str(), R_OK) != 0) return false;
  return system("command -v nft >/dev/null 2>&1 && command -v ip >/dev/null 2>&1") == 0;
}

void run_place(Report& report, const std::string& self, const std::string& netlab, const Place& p) {
  if (p.topology) {
    std::string up = "bash " + netlab + " up " + p.topology + " >/dev/null 2>&1";
    if (system(up.c_str()) != 0) {
      std::fprintf(stderr, "connect: netlab up %s failed, skipped\n", p.topology);
      return;
    }
  }
  Runner r{self, netlab, &p, "", {}, 0};
  Outcomes out;
  if (!r.run(&out)) std::fprintf(stderr, "connect: %s: the nodes did not come up\n", p.name);
  report_place(report, p.name, p.attempts, out);
}

}  // namespace

}  // namespace corvane::bench

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--role") == 0) return corvane::netlab::run_role(argc, argv, 2);
  using namespace corvane::bench;
  const std::string self = self_path();
  const std::string netlab = CORVANE_NETLAB;
  const bool lab = lab_available(netlab);
  if (!lab) std::fprintf(stderr, "connect: netlab not available (root, nftables, %s): loopback only\n", netlab.c_str());
  Report report;
  // Arguments name the places to run (loopback, open, lan, ..., relay-forced), "swarm" and "bulk";
  // none runs them all.
  auto wanted = [&](const char* name) {
    if (argc < 2) return true;
    for (int i = 1; i < argc; ++i) {
      if (std::strcmp(argv[i], name) == 0) return true;
    }
    return false;
  };
  for (const Place& p : kPlaces) {
    if ((p.topology && !lab) || !wanted(p.name)) continue;
    run_place(report, self, netlab, p);
  }
  if (lab) system(("bash " + netlab + " down >/dev/null 2>&1").c_str());
  if (wanted("swarm")) figure_swarm_converge(report, 10);
  if (wanted("bulk")) figure_relay_bulk(report);
  return 0;
}
