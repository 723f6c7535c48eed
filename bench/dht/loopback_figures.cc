// 100 DhtRpc nodes on udx sockets bound on loopback, one libuv loop, ticked every millisecond.
#include <chrono>
#include <cstdio>
#include <random>

#include "dht/rpc/loopback_net.h"
#include "figures.h"
#include "report.h"

namespace corvane::bench {

// Starts the nodes, lets the network settle, then runs one lookup at a time from randomly picked
// nodes. A node that cannot be added ends it with ran still false.
LatencyFigures run_loopback_figures(size_t nodes, size_t lookups) {
  LatencyFigures out;
  test::LoopbackDht net;
  net.add(true);
  for (size_t i = 1; i < nodes; ++i) {
    auto* n = net.add(false);
    if (!n) return out;
    net.start(n);
  }
  const auto t0 = std::chrono::steady_clock::now();
  // The result is not checked: after 30 s the lookups go ahead with the nodes claimed so far, and
  // the line below prints how many.
  net.run_until([&] { return net.claimed() == net.size(); }, 30000);
  // The condition never holds, so this keeps the loop running for the full 500 ms.
  net.run_until([] { return false; }, 500);  // self queries settle
  std::fprintf(stderr, "bench_dht: loopback %zu nodes, %zu claimed after %.2f s\n", net.size(), net.claimed(),
               std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  // The fixed seed repeats the same choice of nodes and targets for the same network size.
  std::mt19937_64 rng(42);
  std::vector<double> ms;
  for (size_t k = 0; k < lookups; ++k) {
    DhtRpc& rpc = *net.node(rng() % net.size())->rpc;
    Key32 target;
    for (auto& b : target) b = static_cast<uint8_t>(rng());
    bool done = false;
    std::chrono::steady_clock::time_point end;
    rpc.on_query_done = [&](uint32_t) {
      // Taken inside the callback, so the time run_until needs to notice `done` is not counted.
      end = std::chrono::steady_clock::now();
      done = true;
    };
    const auto start = std::chrono::steady_clock::now();
    if (rpc.query(target, true, DhtRpc::kCmdFindNode, nullptr, 0) == 0) continue;
    if (net.run_until([&] { return done; }, 10000)) {
      ms.push_back(std::chrono::duration<double, std::milli>(end - start).count());
    }
    // The callback refers to locals of this iteration and must not outlive them.
    rpc.on_query_done = nullptr;
  }
  out.ran = true;
  out.lookups = ms.size();
  out.p50_ms = percentile(ms, 50);
  out.p90_ms = percentile(ms, 90);
  std::fprintf(stderr, "bench_dht: loopback ours: %zu lookups, p50 %.2f ms, p90 %.2f ms\n", out.lookups, out.p50_ms,
               out.p90_ms);
  return out;
}

}  // namespace corvane::bench
