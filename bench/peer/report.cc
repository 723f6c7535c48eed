/*
 * Each figure goes out twice, as JSON for programs and as an aligned line on standard error for
 * people, and its value is stored for later ratios. A ratio is itself issued as a figure.
 */
#include "report.h"

#include <chrono>
#include <cstdio>

namespace corvane::bench {

void Report::figure(const std::string& name, double value, const std::string& unit, const std::string& peer) {
  values_[{name, peer}] = value;
  std::printf("{\"bench\": \"peer\", \"name\": \"%s\", \"value\": %.3f, \"unit\": \"%s\", \"peer\": \"%s\"}\n",
              name.c_str(), value, unit.c_str(), peer.c_str());
  std::fflush(stdout);
  std::fprintf(stderr, "peer: %-36s %-6s %14.3f %s\n", name.c_str(), peer.c_str(), value, unit.c_str());
}

void Report::ratio(const std::string& name, const std::string& peer, const std::string& base_peer) {
  auto a = values_.find({name, peer});
  auto b = values_.find({name, base_peer});
  // A base of 0, such as a latency percentile without samples, leaves the ratio out and avoids the
  // division.
  if (a == values_.end() || b == values_.end() || b->second <= 0) return;
  figure(name + "_ratio_vs_" + base_peer, a->second / b->second, "ratio", peer);
}

double now_seconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace corvane::bench
