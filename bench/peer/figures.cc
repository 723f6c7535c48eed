#include "figures.h"

#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

namespace corvane::bench {
namespace {

constexpr int kLatencyWarmup = 200;
constexpr int kLatencySamples = 4000;
constexpr double kLatencyGapSeconds = 100e-6;
constexpr size_t kSmallPacket = 64;
constexpr size_t kSmallWindow = 100000;  // packets in flight at most
constexpr double kRateSeconds = 3;
constexpr size_t kBulkPacket = 1 << 20;
constexpr size_t kBulkWindow = 4;
constexpr double kBulkSeconds = 4;
constexpr double kIdleSeconds = 10;

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5));
  return v[i];
}

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

double cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Keeps polling for a while, as a frame loop would between two sends.
void poll_for(PeerPair& pair, double seconds) {
  size_t ignored = 0;
  double until = now_seconds() + seconds;
  while (now_seconds() < until) {
    pair.poll();
    pair.take_all(&ignored);
  }
}

}  // namespace

// One-way: from the put on A to the packet being available on B, both sides polled in a tight
// loop on one thread (one clock).
void figure_latency(Report& report, PeerPair& pair) {
  std::vector<uint8_t> packet(kSmallPacket, 0x5A);
  std::vector<double> samples;
  samples.reserve(kLatencySamples);
  size_t bytes = 0;
  for (int i = 0; i < kLatencyWarmup + kLatencySamples; i++) {
    poll_for(pair, kLatencyGapSeconds);
    double t0 = now_seconds();
    pair.put(packet.data(), packet.size(), true);
    double until = t0 + 1;
    while (!pair.available() && now_seconds() < until) pair.poll();
    double t1 = now_seconds();
    if (pair.take_all(&bytes) == 0) continue;  // lost in the bound; not a sample
    if (i >= kLatencyWarmup) samples.push_back((t1 - t0) * 1e6);
  }
  std::fprintf(stderr, "peer: %s latency over %zu samples: p90 %.1f p99.9 %.1f max %.1f us\n", pair.name(),
               samples.size(), percentile(samples, 0.9), percentile(samples, 0.999), percentile(samples, 1.0));
  report.figure("latency_p50", percentile(samples, 0.5), "us", pair.name());
  report.figure("latency_p99", percentile(samples, 0.99), "us", pair.name());
}

void figure_small_packet_rate(Report& report, PeerPair& pair) {
  std::vector<uint8_t> packet(kSmallPacket, 0x33);
  size_t sent = 0, received = 0, bytes = 0;
  double t0 = now_seconds();
  double until = t0 + kRateSeconds;
  while (now_seconds() < until) {
    for (int burst = 0; burst < 1000 && sent - received < kSmallWindow; burst++, sent++) {
      pair.put(packet.data(), packet.size(), true);
    }
    pair.poll();
    received += pair.take_all(&bytes);
  }
  double secs = now_seconds() - t0;
  std::fprintf(stderr, "peer: %s small packets: %zu sent, %zu received in %.2f s\n", pair.name(), sent, received, secs);
  pair.describe();
  report.figure("small_packet_rate", double(received) / secs, "packets/s", pair.name());
  poll_for(pair, 0.5);  // let the rest arrive before the pair goes away
}

void figure_bulk_throughput(Report& report, PeerPair& pair) {
  std::vector<uint8_t> packet(kBulkPacket);
  for (size_t i = 0; i < packet.size(); i++) packet[i] = uint8_t(i * 7);
  size_t sent = 0, received = 0, bytes = 0;
  double t0 = now_seconds();
  double until = t0 + kBulkSeconds;
  while (now_seconds() < until) {
    while (sent - received < kBulkWindow) {
      pair.put(packet.data(), packet.size(), true);
      sent++;
    }
    pair.poll();
    received += pair.take_all(&bytes);
  }
  double secs = now_seconds() - t0;
  std::fprintf(stderr, "peer: %s bulk: %zu MiB packets received in %.2f s\n", pair.name(), received, secs);
  pair.describe();
  report.figure("bulk_throughput", double(bytes) / secs / 1e6, "MB/s", pair.name());
  poll_for(pair, 0.5);
}

// A connected pair with nothing to say, polled once a millisecond by the frame loop. The figure is
// what the peers themselves cost: the CPU of every thread but the frame loop's (our network
// threads) plus the frame loop's CPU inside the poll calls (all of ENet's work). The loop's own
// sleeping and waking, which a game pays anyway, is left out and shown on standard error.
void figure_idle_cpu(Report& report, PeerPair& pair) {
  poll_for(pair, 0.2);
  size_t ignored = 0;
  double in_poll = 0;
  double p0 = cpu_seconds(), m0 = thread_cpu_seconds(), t0 = now_seconds();
  while (now_seconds() - t0 < kIdleSeconds) {
    double c = thread_cpu_seconds();
    pair.poll();
    pair.take_all(&ignored);
    in_poll += thread_cpu_seconds() - c;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  double secs = now_seconds() - t0;
  double process = cpu_seconds() - p0, loop = thread_cpu_seconds() - m0;
  double peers = (process - loop) + in_poll;
  std::fprintf(stderr, "peer: %s idle: process %.2f%%, frame loop %.2f%% (inside poll %.3f%%), other threads %.3f%%\n",
               pair.name(), process / secs * 100, loop / secs * 100, in_poll / secs * 100,
               (process - loop) / secs * 100);
  report.figure("idle_cpu", peers / secs * 100, "percent", pair.name());
}

}  // namespace corvane::bench
