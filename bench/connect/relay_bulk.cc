// bulk_throughput through a relay and directly, in one run on loopback: a relay node (with two
// plain DHT nodes beside it) and two players that meet by key, once with force-relay (their
// stream is spliced by the relay) and once without (a direct path). One player sends reliable
// engine packets, keeping a bounded amount unreceived, and the figure is the bytes the other
// received over the time from the first send to the last arrival. Everything runs in this
// process, each peer on its own network thread, framed from this thread.
#include <algorithm>
#include <cstdio>

#include "figures.h"
#include "relay/engine_relay.h"

namespace corvane::bench {

namespace {

using test::EnginePeer;
using test::RelayNet;

constexpr size_t kPacket = 64 << 10;
constexpr size_t kTotal = 256u << 20;
constexpr size_t kInFlight = 8u << 20;  // sent and not yet received
constexpr int kBoundMs = 60000;

// The relay's bounds for the benchmark: the default per-splice rate (8 MiB/s) would be the
// figure, not the path, so the rates are unlimited here; the forwarding window stays.
RelayLimits bench_limits() {
  RelayLimits l;
  l.splice_bytes_per_second = 0;
  l.total_bytes_per_second = 0;
  return l;
}

struct Run {
  double mb_per_s = 0;
  std::string path;
};

// MB/s (10^6 bytes) from a to b; 0 when they did not connect or not everything arrived in time.
Run bulk_once(bool relayed) {
  Run run;
  RelayNet net;
  net.relay.peer.transport().set_relay_limits(bench_limits());
  if (!net.start(0)) return run;
  EnginePeer a, b;
  if (!test::connect_by_key(a, b, net.relay.bootstrap(), relayed, net.nodes())) return run;
  run.path = b.peer.get_peer_path(a.id());
  std::vector<EnginePeer*> all = net.nodes();
  all.push_back(&a);
  all.push_back(&b);
  const std::vector<uint8_t> packet(kPacket, 0x5a);
  size_t sent = 0;
  size_t received = 0;
  const auto start = test::EngineClock::now();
  auto done = [&] {
    for (const auto& p : b.packets[a.id()]) received += p.size();
    b.packets[a.id()].clear();
    while (sent < kTotal && sent - received < kInFlight) {
      a.send(b.id(), packet);
      sent += packet.size();
    }
    return received >= kTotal;
  };
  // Framed without the 1 ms pause: the receiver's queue is the limit, not the frame rate.
  const auto until = start + std::chrono::milliseconds(kBoundMs);
  bool ok = false;
  while (!ok && test::EngineClock::now() < until) {
    for (EnginePeer* p : all) p->frame();
    ok = done();
  }
  const double s = std::chrono::duration<double>(test::EngineClock::now() - start).count();
  if (ok && s > 0) run.mb_per_s = double(received) / 1e6 / s;
  std::fprintf(stderr, "connect: bulk %s: %zu MiB in %.2f s over the path \"%s\"%s\n", relayed ? "relayed" : "direct",
               received >> 20, s, run.path.c_str(), ok ? "" : " (incomplete)");
  return run;
}

}  // namespace

void figure_relay_bulk(Report& report) {
  const Run direct = bulk_once(false);
  const Run relayed = bulk_once(true);
  if (direct.mb_per_s > 0) report.figure("bulk_throughput", direct.mb_per_s, "MB/s", "direct");
  if (relayed.mb_per_s > 0 && relayed.path == "relayed") {
    report.figure("bulk_throughput", relayed.mb_per_s, "MB/s", "relayed");
    if (direct.mb_per_s > 0) {
      report.figure("bulk_throughput_ratio_vs_direct", relayed.mb_per_s / direct.mb_per_s, "x", "relayed");
    }
  }
}

}  // namespace corvane::bench
