// Lookups on the simulated network: every node open, 20 ms per link, joining through 3 bootstrap
// nodes; then random lookups one at a time from random nodes.
#include <malloc.h>

#include <chrono>
#include <cstdio>

#include "figures.h"
#include "report.h"
#include "testkit/sim_dht.h"

namespace corvane::bench {

using testkit::SimDhtNetwork;
using testkit::SimDhtNode;

void run_sim_figures(size_t nodes, size_t lookups, const char* suffix, bool full_set) {
  const auto wall0 = std::chrono::steady_clock::now();
  // Read before the network exists, so the difference to heap1 covers what the simulation holds,
  // not what the process held already.
  const size_t heap0 = mallinfo2().uordblks;
  SimDhtNetwork dht(nodes, testkit::SimLink{.delay_ms = 20});
  for (int i = 0; i < 3; ++i) dht.add_bootstrap_node();
  const uint64_t gap_ms = nodes <= 1000 ? 10 : 2;  // joins at 100 or 500 nodes a second
  for (size_t i = 0; i < nodes; ++i) {
    dht.start(dht.add_node(SimDhtNode::Placement::kOpen));
    dht.net().run_for(gap_ms);
  }
  // Another 30 simulated seconds for the last joins to settle, before the heap and the claimed ids
  // are read.
  dht.net().run_for(30000);
  // Read before the lookups start, so what they allocate stays out of the memory figure.
  const size_t heap1 = mallinfo2().uordblks;
  size_t claimed = 0;
  for (size_t i = 0; i < dht.size(); ++i) claimed += dht.node(i)->rpc().has_id();
  const double join_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
  std::fprintf(stderr, "bench_dht: sim %zu nodes joined (%zu claimed) in %.1f s wall, %.0f s simulated\n", dht.size(),
               claimed, join_s, static_cast<double>(dht.net().now()) / 1000);

  double messages = 0, rounds = 0, sim_ms = 0;
  size_t done = 0, exact = 0;
  for (size_t k = 0; k < lookups; ++k) {
    SimDhtNode* n = dht.node(dht.net().random_below(dht.size()));
    const Key32 target = dht.random_key();
    // The counter belongs to the whole network, so datagrams other nodes send while the lookup
    // runs count as well.
    const uint64_t sent0 = dht.net().stats().sent;
    const testkit::SimLookup r = dht.lookup(n, target);
    // An unfinished lookup adds nothing to the sums or to `done`; it shows only as the gap in the
    // "done/lookups" line.
    if (!r.done) continue;
    ++done;
    messages += static_cast<double>(dht.net().stats().sent - sent0);
    rounds += r.rounds;
    sim_ms += static_cast<double>(r.sim_ms);
    const auto truth = dht.true_closest(target, 20, n);
    std::vector<Key32> got;
    for (const auto& c : r.closest) got.push_back(c.id);
    // Vector equality needs the same ids in the same order: 19 right out of 20 adds 0, so this is
    // the share of perfect lookups, not of right ids.
    exact += got == truth;
  }
  // With no lookup done the divisor is 1, and the averages come out as 0 instead of NaN.
  const double d = done ? static_cast<double>(done) : 1;
  std::fprintf(stderr,
               "bench_dht: sim %zu nodes: %zu/%zu lookups done, %.1f datagrams, %.2f rounds, %.0f ms, %.3f exact\n",
               dht.size(), done, lookups, messages / d, rounds / d, sim_ms / d, static_cast<double>(exact) / d);
  char name[64];
  std::snprintf(name, sizeof name, "lookup_messages_%s", suffix);
  figure(name, messages / d, "datagrams");
  if (!full_set) return;
  std::snprintf(name, sizeof name, "lookup_rounds_%s", suffix);
  figure(name, rounds / d, "rounds");
  std::snprintf(name, sizeof name, "lookup_sim_ms_%s", suffix);
  figure(name, sim_ms / d, "ms");
  std::snprintf(name, sizeof name, "memory_per_node_%s", suffix);
  figure(name, static_cast<double>(heap1 - heap0) / static_cast<double>(dht.size()), "bytes");
  std::snprintf(name, sizeof name, "closest_accuracy_%s", suffix);
  figure(name, static_cast<double>(exact) / d, "fraction");
}

}  // namespace corvane::bench
