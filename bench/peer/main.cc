// bench_peer: two multiplayer peers on loopback, ours (CorvaneMultiplayerPeer over our streams)
// side by side with ENet in the same run, both driven from one frame loop that polls each side.
// Figures: one-way latency (p50, p99), the rate of 64-byte reliable packets, bulk MB/s of 1 MiB
// reliable packets and the CPU of an idle connected pair. With arguments, runs only the figures
// named (latency, small_packet_rate, bulk_throughput, idle_cpu), and only the sides named (ours,
// enet) if any is.
#include <cstdio>
#include <cstring>
#include <vector>

#include "figures.h"

namespace {

using corvane::bench::PeerPair;
using corvane::bench::Report;

struct Figure {
  const char* key;
  void (*run)(Report&, PeerPair&);
  const char* ratio_names[2];
};

const Figure kFigures[] = {
    {"latency", corvane::bench::figure_latency, {"latency_p50", "latency_p99"}},
    {"small_packet_rate", corvane::bench::figure_small_packet_rate, {"small_packet_rate", nullptr}},
    {"bulk_throughput", corvane::bench::figure_bulk_throughput, {"bulk_throughput", nullptr}},
    {"idle_cpu", corvane::bench::figure_idle_cpu, {"idle_cpu", nullptr}},
};

bool named(const char* key, int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], key) == 0) return true;
  return false;
}

// A kind of argument (figures or sides) that is not given at all selects everything of its kind.
bool selected(const char* key, const std::vector<const char*>& kind, int argc, char** argv) {
  for (const char* k : kind) {
    if (named(k, argc, argv)) return named(key, argc, argv);
  }
  return true;
}

// A fresh pair per figure, so that no figure inherits another's state.
bool run_on(Report& report, const Figure& f, std::unique_ptr<PeerPair> pair) {
  if (!pair) return false;
  if (!pair->connect()) {
    std::fprintf(stderr, "bench_peer: %s pair did not connect\n", pair->name());
    return false;
  }
  f.run(report, *pair);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Report report;
  std::vector<const char*> figures, sides = {"ours", "enet"};
  for (const Figure& f : kFigures) figures.push_back(f.key);
  for (const Figure& f : kFigures) {
    if (!selected(f.key, figures, argc, argv)) continue;
    std::fprintf(stderr, "bench_peer: running %s\n", f.key);
    bool ours = selected("ours", sides, argc, argv) && run_on(report, f, corvane::bench::make_ours_pair());
    bool enet = selected("enet", sides, argc, argv) && run_on(report, f, corvane::bench::make_enet_pair());
    if (!ours || !enet) continue;
    for (const char* name : f.ratio_names) {
      if (name) report.ratio(name, "ours", "enet");
    }
  }
  return 0;
}
