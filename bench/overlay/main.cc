// bench_overlay: the content overlay's figures, one JSON line each on standard output.
//   OVERLAY_BENCH_MB         size of the hashed file in MiB (default 512)
//   OVERLAY_BENCH_FETCH_MB   size of the in-memory engine fetch in MiB (default 256)
//   OVERLAY_BENCH_NET_MB     size of the fetches over real connections, ours and BitTorrent's
//                            (default 1024)
//   OVERLAY_BENCH_DIR        where the files go (default /tmp); the downloads are written there
//   OVERLAY_BENCH_ONLY       "fetch" runs only our fetches over real connections (for profiling)

#include <sodium.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "figures.h"

int main(int argc, char** argv) {
  if (sodium_init() < 0) return 1;
  if (argc > 1 && std::string(argv[1]) == "--holders") return vaeloverlay::bench::holders_main(argc, argv);
  const char* mb = std::getenv("OVERLAY_BENCH_MB");
  const size_t file_bytes = static_cast<size_t>(mb ? std::atol(mb) : 512) << 20;
  const char* base = std::getenv("OVERLAY_BENCH_DIR");
  std::string tmpl = std::string(base ? base : "/tmp") + "/bench-overlay-XXXXXX";
  if (!mkdtemp(tmpl.data())) return 1;
  vaeloverlay::bench::Report report;
  const char* only = std::getenv("OVERLAY_BENCH_ONLY");
  const bool all = !only || std::string(only) != "fetch";
  if (all) {
    vaeloverlay::bench::hash_figures(report, tmpl, file_bytes);
    const char* fmb = std::getenv("OVERLAY_BENCH_FETCH_MB");
    vaeloverlay::bench::engine_figures(report, tmpl, static_cast<size_t>(fmb ? std::atol(fmb) : 256) << 20);
  }
  const char* nmb = std::getenv("OVERLAY_BENCH_NET_MB");
  vaeloverlay::bench::fetch_figures(report, tmpl, static_cast<size_t>(nmb ? std::atol(nmb) : 1024) << 20, all);
  std::filesystem::remove_all(tmpl);
  return 0;
}
