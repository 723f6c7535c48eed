/*
 * Each figure goes out twice, as a JSON line on standard output and as an aligned line on standard
 * error, and is stored under its name and peer, which lets a later ratio divide two stored
 * figures. Storing overwrites, so a repeated name and peer keeps the latest value.
 */
#include "report.h"

#include <chrono>
#include <cstdio>

namespace corvane::bench {

void Report::figure(const std::string& name, double value, const std::string& unit, const std::string& peer) {
  values_[{name, peer}] = value;
  std::printf("{\"bench\": \"secure\", \"name\": \"%s\", \"value\": %.3f, \"unit\": \"%s\", \"peer\": \"%s\"}\n",
              name.c_str(), value, unit.c_str(), peer.c_str());
  std::fflush(stdout);
  std::fprintf(stderr, "secure: %-28s %-16s %12.3f %s\n", name.c_str(), peer.c_str(), value, unit.c_str());
}

void Report::ratio(const std::string& name, const std::string& peer, const std::string& base_peer) {
  // A zero or negative base also ends here, which keeps the division below defined.
  if (!has(name, peer) || !has(name, base_peer) || value(name, base_peer) <= 0) return;
  figure(name + "_ratio_vs_" + base_peer, value(name, peer) / value(name, base_peer), "ratio", peer);
}

bool Report::has(const std::string& name, const std::string& peer) const { return values_.count({name, peer}) != 0; }

double Report::value(const std::string& name, const std::string& peer) const {
  auto it = values_.find({name, peer});
  return it == values_.end() ? 0 : it->second;
}

double now_seconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace corvane::bench
