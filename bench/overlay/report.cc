/*
 * Every figure passes through one function, which prints it and stores it in values_; a ratio
 * divides two stored figures and passes through the same function, so it is printed and stored
 * too. Both of its figures must therefore come earlier in the run. The wall clock, the process CPU
 * clock and the writer of seeded input files serve the measurements themselves.
 */
#include "report.h"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <vector>

namespace vaeloverlay::bench {

void Report::figure(const std::string& name, double value, const std::string& unit, const std::string& peer) {
  values_[{name, peer}] = value;
  std::printf("{\"bench\": \"overlay\", \"name\": \"%s\", \"value\": %.3f, \"unit\": \"%s\", \"peer\": \"%s\"}\n",
              name.c_str(), value, unit.c_str(), peer.c_str());
  std::fflush(stdout);
}

void Report::ratio(const std::string& name, const std::string& peer, const std::string& base_peer,
                   const std::string& base_name) {
  auto a = values_.find({name, peer});
  auto b = values_.find({base_name.empty() ? name : base_name, base_peer});
  if (a == values_.end() || b == values_.end() || b->second <= 0) return;
  // base_name does not show in the printed name: chunk_hash_throughput at 800 against
  // hash_throughput at 1000 gives chunk_hash_throughput_ratio_vs_libsodium with 0.800.
  figure(name + "_ratio_vs_" + base_peer, a->second / b->second, "ratio", peer);
}

double now_seconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

double cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

bool write_random_file(const std::string& path, size_t bytes, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<uint64_t> block(1 << 17);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  for (size_t done = 0; done < bytes;) {
    for (auto& w : block) w = rng();
    // The block holds 1 MiB, so 2.5 MiB goes out as 1, 1 and 0.5 MiB.
    const size_t n = std::min(bytes - done, block.size() * sizeof(uint64_t));
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    done += n;
  }
  return static_cast<bool>(out);
}

}  // namespace vaeloverlay::bench
