#pragma once

// The figures of bench_connect: JSON lines on standard output ({"bench": "connect", ...}), a
// human-readable line for each on standard error.

#include <cstdint>
#include <string>
#include <vector>

namespace corvane::bench {

class Report {
 public:
  void figure(const std::string& name, double value, const std::string& unit, const std::string& peer);
};

// The outcomes of connector attempts, from the connector role's "attempt=..." lines.
struct Outcomes {
  std::vector<int64_t> connected_ms;  // attempts that connected and exchanged a ping
  std::vector<int64_t> failed_ms;
  std::vector<std::string> details;  // path or failure reason, per attempt
  void add(const std::string& line);
};

double percentile(std::vector<int64_t> values, double p);

// connect_p50_ms (over the attempts that connected; fail_p50_ms when none did) and success_rate
// for one place.
void report_place(Report& report, const std::string& place, int attempts, const Outcomes& out);

// swarm_converge_ms: `peers` peers join one topic at once on loopback; the time until each is
// connected to every other (the median of three runs).
void figure_swarm_converge(Report& report, int peers);

// bulk_throughput (MB/s) on loopback directly and through a relay, and
// bulk_throughput_ratio_vs_direct (relay_bulk.cc).
void figure_relay_bulk(Report& report);

}  // namespace corvane::bench
