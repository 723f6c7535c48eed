/*
 * Prints benchmark figures as JSON lines and picks percentiles from unsorted samples.
 */
#include "report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace corvane::bench {

void figure(const char* name, double value, const char* unit, const char* peer) {
  std::printf("{\"bench\": \"dht\", \"name\": \"%s\", \"value\": %.4g, \"unit\": \"%s\", \"peer\": \"%s\"}\n", name,
              value, unit, peer);
  std::fflush(stdout);
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  size_t rank = static_cast<size_t>(std::ceil(p / 100.0 * static_cast<double>(values.size())));
  // Ranks count from 1: p = 50 of 5 values gives ceil(2.5) = 3, so index 2. The clamp lifts p = 0
  // to rank 1.
  rank = std::clamp<size_t>(rank, 1, values.size());
  return values[rank - 1];
}

}  // namespace corvane::bench
