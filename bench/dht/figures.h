#pragma once

#include <cstddef>

namespace corvane::bench {

struct LatencyFigures {
  bool ran = false;
  double p50_ms = 0;
  double p90_ms = 0;
  size_t lookups = 0;
};

// Simulated network of `nodes` nodes; prints the figures whose names end in `suffix`.
void run_sim_figures(size_t nodes, size_t lookups, const char* suffix, bool full_set);
// 100 DhtRpc nodes on udx loopback sockets.
LatencyFigures run_loopback_figures(size_t nodes, size_t lookups);
// 100 OpenDHT nodes on loopback; ran = false when built without it.
LatencyFigures run_opendht_figures(size_t nodes, size_t lookups);

}  // namespace corvane::bench
