#pragma once

// Figures of bench_overlay: one JSON line each on standard output, kept by (name, peer) so that
// ratios against earlier figures of the same run can follow.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>

namespace vaeloverlay::bench {

class Report {
 public:
  // {"bench": "overlay", "name": ..., "value": ..., "unit": ..., "peer": ...}
  void figure(const std::string& name, double value, const std::string& unit, const std::string& peer);
  // "<name>_ratio_vs_<base_peer>" for `peer`, when both figures exist; the base figure is
  // (base_name or name, base_peer).
  void ratio(const std::string& name, const std::string& peer, const std::string& base_peer,
             const std::string& base_name = "");

 private:
  std::map<std::pair<std::string, std::string>, double> values_;
};

double now_seconds();
double cpu_seconds();
// A file of that many pseudo-random bytes (the same bytes for the same seed).
bool write_random_file(const std::string& path, size_t bytes, uint64_t seed = 7);

}  // namespace vaeloverlay::bench
