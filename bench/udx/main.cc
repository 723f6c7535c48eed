// bench_udx: our reliable-UDP streams on loopback, side by side in one run with raw UDP (the
// physical limit of the machine: a sendmmsg blast of 1,200-byte datagrams and a ping-pong), a
// plain TCP pair and ENet's reliable channel. Every figure is one JSON line on standard output;
// commentary goes to standard error. Bounded: about a minute and a half.
//
//   bench_udx [--quick]    (--quick: 128 MiB transfers, 3 s idle; for a smoke run)
//   bench_udx --bulk [MiB] | --rtt | --sim   (one part alone, for development)
#include <cstdlib>
#include <cstring>

#include "bench_util.h"

using namespace corvane::bench;

namespace {

void ratio(const char* figure_name, double ours, double theirs, const char* peer) {
  if (theirs <= 0) return;
  char name[96];
  std::snprintf(name, sizeof name, "%s_ratio_vs_%s", figure_name, peer);
  figure(name, ours / theirs, "x", "ours");
}

void report_bulk(const char* peer, const BulkResult& r, bool cpu) {
  figure("bulk_throughput", r.mbps, "MB/s", peer);
  std::fprintf(stderr, "%-8s bulk %.1f MB/s over %.0f MiB; cpu/GiB sender %.2f s, receiver %.2f s\n", peer, r.mbps,
               double(r.bytes) / (1 << 20), r.sender_cpu_per_gib, r.receiver_cpu_per_gib);
  if (!cpu) return;
  figure("cpu_per_gib", r.sender_cpu_per_gib, "s", peer, ", \"side\": \"sender\"");
  figure("cpu_per_gib", r.receiver_cpu_per_gib, "s", peer, ", \"side\": \"receiver\"");
}

void report_rtt(const char* peer, const RttResult& r) {
  figure("rtt_p50", r.p50_us, "us", peer);
  figure("rtt_p99", r.p99_us, "us", peer);
  std::fprintf(stderr, "%-8s rtt p50 %.1f us, p99 %.1f us\n", peer, r.p50_us, r.p99_us);
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
  if (argc > 1 && std::strcmp(argv[1], "--rtt") == 0) {  // development: round trips alone
    report_rtt("udp_raw", raw_udp_rtt(kRoundTrips));
    report_rtt("ours", udx_rtt(kRoundTrips));
    report_rtt("tcp", tcp_rtt(kRoundTrips));
    return 0;
  }
  if (argc > 1 && std::strcmp(argv[1], "--sim") == 0) {  // development: the simulated paths alone
    udx_sim_congestion();
    return 0;
  }
  if (argc > 1 && std::strcmp(argv[1], "--bulk") == 0) {  // development: our transfer alone
    report_bulk("ours", udx_bulk(argc > 2 ? std::strtoull(argv[2], nullptr, 10) << 20 : kGiB), true);
    return 0;
  }
  const uint64_t bytes = quick ? (128ull << 20) : kGiB;
  const double idle_seconds = quick ? 3 : 10;

  // Bulk transfers: two interleaved passes over every peer, each figure the better pass, so that
  // one unlucky scheduling moment does not decide a comparison.
  bool have_enet = enet_available();
  if (!have_enet) std::fprintf(stderr, "enet: not available (install libenet-dev)\n");
  BulkResult raw, ours, plain, tcp, enet;
  auto better = [](BulkResult* best, const BulkResult& r) {
    if (r.mbps > best->mbps) *best = r;
  };
  for (int pass = 0; pass < 2; pass++) {
    better(&raw, raw_udp_blast(quick ? 1.0 : 3.0, 1200));
    better(&ours, udx_bulk(bytes));
    // The same transfer without segmentation offload, to show what it buys.
    setenv("CORVANE_UDX_NO_GSO", "1", 1);
    setenv("CORVANE_UDX_NO_GRO", "1", 1);
    better(&plain, udx_bulk(bytes / 4));
    unsetenv("CORVANE_UDX_NO_GSO");
    unsetenv("CORVANE_UDX_NO_GRO");
    better(&tcp, tcp_bulk(bytes));
    if (have_enet) better(&enet, enet_bulk(bytes, quick ? 5 : 15));
  }
  report_bulk("udp_raw", raw, false);
  report_bulk("ours", ours, true);
  report_bulk("ours_no_gso", plain, false);
  report_bulk("tcp", tcp, false);
  if (have_enet) report_bulk("enet", enet, false);

  // Round trips in interleaved slices, so that every peer sees the same machine state (wake-up
  // latency on these VMs drifts by several times within a minute).
  RttResult raw_rtt, ours_rtt, tcp_r, enet_r;
  constexpr int kSlices = 10;
  for (int i = 0; i < kSlices; i++) {
    raw_rtt.add(raw_udp_rtt(kRoundTrips / kSlices));
    ours_rtt.add(udx_rtt(kRoundTrips / kSlices));
    tcp_r.add(tcp_rtt(kRoundTrips / kSlices));
    if (have_enet) enet_r.add(enet_rtt(kRoundTrips / kSlices));
  }
  report_rtt("udp_raw", raw_rtt);
  report_rtt("ours", ours_rtt);
  report_rtt("tcp", tcp_r);
  if (have_enet) report_rtt("enet", enet_r);

  double idle = udx_idle_cpu_percent(idle_seconds);
  figure("idle_cpu", idle, "percent", "ours");
  std::fprintf(stderr, "ours     idle connected stream pair: %.3f %% of a core over %.0f s\n", idle, idle_seconds);

  udx_sim_congestion();

  ratio("bulk_throughput", ours.mbps, raw.mbps, "udp_raw");
  ratio("bulk_throughput", ours.mbps, tcp.mbps, "tcp");
  ratio("bulk_throughput", ours.mbps, enet.mbps, "enet");
  ratio("rtt_p50", ours_rtt.p50_us, raw_rtt.p50_us, "udp_raw");
  ratio("rtt_p50", ours_rtt.p50_us, tcp_r.p50_us, "tcp");
  ratio("rtt_p50", ours_rtt.p50_us, enet_r.p50_us, "enet");
  ratio("rtt_p99", ours_rtt.p99_us, raw_rtt.p99_us, "udp_raw");
  ratio("rtt_p99", ours_rtt.p99_us, tcp_r.p99_us, "tcp");
  ratio("rtt_p99", ours_rtt.p99_us, enet_r.p99_us, "enet");
  return 0;
}
