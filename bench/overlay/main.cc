// bench_overlay: the content overlay's figures, one JSON line each on standard output.
//   OVERLAY_BENCH_MB         size of the hashed file in MiB (default 512)
//   OVERLAY_BENCH_FETCH_MB   size of the in-memory engine fetch in MiB (default 256)
// Fetch figures over real connections join here once the node runs on the transport.

#include <sodium.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "figures.h"

int main() {
  if (sodium_init() < 0) return 1;
  const char* mb = std::getenv("OVERLAY_BENCH_MB");
  const size_t file_bytes = static_cast<size_t>(mb ? std::atol(mb) : 512) << 20;
  char tmpl[] = "/tmp/bench-overlay-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  vaeloverlay::bench::Report report;
  vaeloverlay::bench::hash_figures(report, tmpl, file_bytes);
  const char* fmb = std::getenv("OVERLAY_BENCH_FETCH_MB");
  vaeloverlay::bench::engine_figures(report, tmpl, static_cast<size_t>(fmb ? std::atol(fmb) : 256) << 20);
  std::filesystem::remove_all(tmpl);
  return 0;
}
