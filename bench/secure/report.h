#pragma once

// Figures of bench_secure: one JSON line each on standard output, kept by (name, peer) so later
// figures can print ratios against earlier ones of the same run.

#include <map>
#include <string>
#include <utility>

namespace corvane::bench {

class Report {
 public:
  // Prints {"bench": "secure", "name": ..., "value": ..., "unit": ..., "peer": ...}.
  void figure(const std::string& name, double value, const std::string& unit, const std::string& peer);
  // Prints "<name>_ratio_vs_<base_peer>" for `peer` when both figures exist in this run.
  void ratio(const std::string& name, const std::string& peer, const std::string& base_peer);
  bool has(const std::string& name, const std::string& peer) const;
  double value(const std::string& name, const std::string& peer) const;

 private:
  std::map<std::pair<std::string, std::string>, double> values_;
};

// Runs `step` repeatedly for about `seconds` (at least `min_iterations` times); returns the
// iterations done and the elapsed seconds.
template <class Step>
std::pair<long, double> run_for(double seconds, long min_iterations, Step&& step);

double now_seconds();

// Rate (units per second) of the best of `rounds` rounds of run_for: on a shared machine the best
// round is the one least disturbed by other work. `units` is what one step counts for.
template <class Step>
double best_rate(int rounds, double seconds_per_round, double units, Step&& step) {
  double best = 0;
  for (int i = 0; i < rounds; ++i) {
    const auto [n, secs] = run_for(seconds_per_round, 4, step);
    if (n * units / secs > best) best = n * units / secs;
  }
  return best;
}

template <class Step>
std::pair<long, double> run_for(double seconds, long min_iterations, Step&& step) {
  const double start = now_seconds();
  long n = 0;
  double elapsed = 0;
  while (n < min_iterations || elapsed < seconds) {
    step();
    ++n;
    elapsed = now_seconds() - start;
  }
  return {n, elapsed};
}

}  // namespace corvane::bench
