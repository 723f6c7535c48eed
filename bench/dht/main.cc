// bench_dht: lookups of our DHT RPC layer.
//  - simulated network, one process, fake clock, 20 ms per link: 1,000 and 10,000 nodes join
//    through 3 bootstrap nodes, then random lookups: datagrams per lookup, sequential request
//    rounds, completion in simulated ms, memory per node, fraction of exact closest sets;
//  - loopback: 100 nodes on real udx sockets in one process, lookup p50/p90 wall time, side by
//    side with OpenDHT running 100 nodes on loopback (its get of a stored value).
// Figures are JSON lines on standard output; progress goes to standard error.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "figures.h"
#include "report.h"

using namespace corvane::bench;

int main(int argc, char** argv) {
  bool quick = false;
  for (int i = 1; i < argc; ++i) quick = quick || std::strcmp(argv[i], "--quick") == 0;
  run_sim_figures(1000, quick ? 50 : 300, "1k", false);
  run_sim_figures(quick ? 2000 : 10000, quick ? 50 : 300, "10k", true);
  const LatencyFigures ours = run_loopback_figures(100, quick ? 50 : 200);
  figure("loopback_lookup_p50_ms", ours.p50_ms, "ms", "ours");
  figure("loopback_lookup_p90_ms", ours.p90_ms, "ms", "ours");
  const LatencyFigures theirs = run_opendht_figures(100, quick ? 50 : 99);
  if (theirs.ran) {
    figure("loopback_lookup_p50_ms", theirs.p50_ms, "ms", "opendht");
    figure("loopback_lookup_p90_ms", theirs.p90_ms, "ms", "opendht");
    if (theirs.p50_ms > 0) figure("loopback_lookup_p50_ms_ratio_vs_opendht", ours.p50_ms / theirs.p50_ms, "x", "ours");
    if (theirs.p90_ms > 0) figure("loopback_lookup_p90_ms_ratio_vs_opendht", ours.p90_ms / theirs.p90_ms, "x", "ours");
  } else {
    std::fprintf(stderr, "bench_dht: built without OpenDHT; no comparison\n");
  }
  return 0;
}
