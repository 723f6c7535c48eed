#pragma once

#include "pair.h"
#include "report.h"

namespace corvane::bench {

// Each runs on a connected pair and reports its figures for pair.name().
void figure_latency(Report& report, PeerPair& pair);
void figure_small_packet_rate(Report& report, PeerPair& pair);
void figure_bulk_throughput(Report& report, PeerPair& pair);
void figure_idle_cpu(Report& report, PeerPair& pair);

}  // namespace corvane::bench
