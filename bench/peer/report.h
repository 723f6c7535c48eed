#pragma once

// Figures of bench_peer: one JSON line each on standard output, kept by (name, peer) so that the
// ratios of one run can be printed.

#include <map>
#include <string>
#include <utility>

namespace corvane::bench {

class Report {
 public:
  // Prints {"bench": "peer", "name": ..., "value": ..., "unit": ..., "peer": ...}.
  void figure(const std::string& name, double value, const std::string& unit, const std::string& peer);
  // Prints "<name>_ratio_vs_<base_peer>" for `peer` when both figures exist in this run.
  void ratio(const std::string& name, const std::string& peer, const std::string& base_peer);

 private:
  std::map<std::pair<std::string, std::string>, double> values_;
};

double now_seconds();

}  // namespace corvane::bench
