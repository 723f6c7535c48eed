/*
 * Gives the benchmark runners and the program that reports them one shape for results. A transfer
 * yields throughput plus CPU seconds per GiB on either side, and a round-trip run yields its raw
 * samples with two percentiles cached beside them. Runs are merged by pooling samples and
 * recomputing, because percentiles of separate slices cannot be averaged into the percentile of
 * the whole. The clocks return seconds as doubles and are meant to be read twice and subtracted.
 */
#pragma once

// Helpers shared by the udx benchmark parts: figures as JSON lines, thread CPU time, percentiles.

#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace corvane::bench {

inline constexpr uint64_t kGiB = 1ull << 30;
inline constexpr int kRoundTrips = 10000;
inline constexpr int kWarmup = 50;
inline constexpr size_t kPingBytes = 32;

// The text in extra goes in verbatim before the closing brace, so it must be empty or begin with a
// comma.
inline void figure(const char* name, double value, const char* unit, const char* peer, const char* extra = "") {
  std::printf("{\"bench\": \"udx\", \"name\": \"%s\", \"value\": %.3f, \"unit\": \"%s\", \"peer\": \"%s\"%s}\n", name,
              value, unit, peer, extra);
  std::fflush(stdout);
}

inline double mono_s() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// Counts user and system time of the calling thread alone, so both readings must come from the
// thread being measured.
inline double thread_cpu_s() {
  rusage ru;
  getrusage(RUSAGE_THREAD, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

inline double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // Nearest rank, rounded half up: 1000 samples at q 0.99 give 989.51, hence index 989.
  size_t i = size_t(q * double(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

struct BulkResult {
  double mbps = 0;  // MB/s (10^6 bytes per second)
  double sender_cpu_per_gib = 0;
  double receiver_cpu_per_gib = 0;
  uint64_t bytes = 0;
};

struct RttResult {
  double p50_us = 0;
  double p99_us = 0;
  std::vector<double> samples_us;

  void add(const RttResult& r) {
    samples_us.insert(samples_us.end(), r.samples_us.begin(), r.samples_us.end());
    p50_us = percentile(samples_us, 0.5);
    p99_us = percentile(samples_us, 0.99);
  }
};

inline RttResult rtt_result(std::vector<double> samples) {
  RttResult r;
  r.add(RttResult{0, 0, std::move(samples)});
  return r;
}

// Part runners (bench_ours.cc, bench_peers.cc).
BulkResult udx_bulk(uint64_t bytes);
RttResult udx_rtt(int rounds);
double udx_idle_cpu_percent(double seconds);
void udx_sim_congestion();

BulkResult raw_udp_blast(double seconds, size_t datagram);
RttResult raw_udp_rtt(int rounds);
BulkResult tcp_bulk(uint64_t bytes);
RttResult tcp_rtt(int rounds);
bool enet_available();
BulkResult enet_bulk(uint64_t bytes, double max_seconds);
RttResult enet_rtt(int rounds);

}  // namespace corvane::bench
