// The soak run by hand: soak [--minutes N | --seconds N] [--peers N] [--rate N] [--encrypted]
//                            [--rss-bound-mib N]
// Progress and the summary go to standard error, the figures as JSON lines to standard output.
// Exits 0 when nothing reliable was lost or reordered, no peer disconnected and the resident set
// grew by at most the bound after the warm-up.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "soak/soak_run.h"

using corvane::soak::SoakOptions;
using corvane::soak::SoakResult;

namespace {

void figure(const char* name, double value, const char* unit) {
  std::printf("{\"bench\": \"soak\", \"name\": \"%s\", \"value\": %.3f, \"unit\": \"%s\", \"peer\": \"ours\"}\n", name,
              value, unit);
}

// Writes into the caller's defaults as it reads, so a flag that is not given keeps its default and
// a repeated one takes its last value. --minutes and --seconds set the same field: "--minutes 2"
// stores 120. An unknown flag, or a last flag with its value missing, returns false.
bool parse(int argc, char** argv, SoakOptions* o, double* bound_mib) {
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    bool has_value = i + 1 < argc;
    if (a == "--encrypted") {
      o->encrypted = true;
    } else if (a == "--minutes" && has_value) {
      o->seconds = 60 * std::atof(argv[++i]);
    } else if (a == "--seconds" && has_value) {
      o->seconds = std::atof(argv[++i]);
    } else if (a == "--peers" && has_value) {
      o->peers = std::atoi(argv[++i]);
    } else if (a == "--rate" && has_value) {
      o->packets_per_second = std::atoi(argv[++i]);
    } else if (a == "--rss-bound-mib" && has_value) {
      *bound_mib = std::atof(argv[++i]);
    } else {
      return false;
    }
  }
  // The ranges are checked once after the loop, so they cover defaults and flags alike. Text that
  // is not a number reads as 0 and fails here for the duration, the peers and the rate. Two peers
  // are the least that make a server and a client.
  return o->seconds > 0 && o->peers >= 2 && o->peers <= 64 && o->packets_per_second > 0 &&
         o->packets_per_second <= 1000;
}

}  // namespace

int main(int argc, char** argv) {
  SoakOptions o;
  o.seconds = 600;
  o.warmup_seconds = 30;
  double bound_mib = 4;
  if (!parse(argc, argv, &o, &bound_mib)) {
    std::fprintf(stderr,
                 "usage: soak [--minutes N | --seconds N] [--peers N] [--rate N] [--encrypted] [--rss-bound-mib N]\n");
    return 2;
  }
  // A short run keeps at least three quarters of its time for measuring: 60 s gives a warm-up of
  // 15 s, while the default 600 s keeps its 30.
  if (o.warmup_seconds > o.seconds / 4) o.warmup_seconds = o.seconds / 4;
  o.progress = [](const std::string& line) { std::fprintf(stderr, "soak: %s\n", line.c_str()); };
  std::fprintf(stderr, "soak: %d peers, %d packets/s each, %.0f s (warm-up %.0f s)%s\n", o.peers, o.packets_per_second,
               o.seconds, o.warmup_seconds, o.encrypted ? ", encrypted" : "");
  SoakResult r = corvane::soak::run_soak(o);
  // Both sizes become doubles before the subtraction, because a resident set that shrank would
  // wrap around in size_t.
  double growth_mib = (double(r.rss_end) - double(r.rss_warm)) / (1 << 20);
  std::fprintf(stderr, "soak: %s\n", r.summary().c_str());
  if (!r.first_fault.empty()) std::fprintf(stderr, "soak: first fault: %s\n", r.first_fault.c_str());
  // The min keeps duplicates from wrapping the unsigned difference. With 100 expected, 98 received
  // and 1 out of order the figure is 3, so a lost packet can count both as missing and as the gap
  // its successor shows.
  figure("reliable_lost_or_reordered",
         double(r.reliable_expected - std::min(r.reliable_expected, r.reliable_received) + r.reliable_out_of_order),
         "packets");
  figure("unreliable_delivered", r.unreliable_expected ? 100.0 * r.unreliable_received / r.unreliable_expected : 0,
         "%");
  figure("rss_after_warmup", double(r.rss_warm) / (1 << 20), "MiB");
  figure("rss_end", double(r.rss_end) / (1 << 20), "MiB");
  figure("rss_growth_after_warmup", growth_mib, "MiB");
  bool ok = r.clean() && growth_mib <= bound_mib;
  std::fprintf(stderr, "soak: %s (RSS growth %.2f MiB, bound %.1f MiB)\n", ok ? "PASS" : "FAIL", growth_mib, bound_mib);
  return ok ? 0 : 1;
}
