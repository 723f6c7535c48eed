// The BitTorrent side of the fetch comparison: bittorrent_fetch.py (libtorrent) downloads the
// same file from 1 and from 3 seeders over loopback, in the same run as our fetches.

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "figures.h"

#ifndef OVERLAY_BITTORRENT_SCRIPT
#define OVERLAY_BITTORRENT_SCRIPT "bench/overlay/bittorrent_fetch.py"
#endif

namespace vaeloverlay::bench {

namespace {

// The download's seconds, or 0 when the script failed (e.g. libtorrent is missing).
double bittorrent_seconds(const std::string& file, const std::string& out_dir, int seeders) {
  const std::string cmd = "/usr/bin/python3 " OVERLAY_BITTORRENT_SCRIPT " --file '" + file + "' --dir '" + out_dir +
                          "' --seeders " + std::to_string(seeders);
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return 0;
  char line[512] = {};
  std::string out;
  while (std::fgets(line, sizeof line, p)) out += line;
  const int status = pclose(p);
  std::filesystem::remove_all(out_dir);
  if (status != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return 0;
  const size_t at = out.find("\"seconds\": ");
  return at == std::string::npos ? 0 : std::atof(out.c_str() + at + 11);
}

}  // namespace

void bittorrent_figures(Report& report, const std::string& dir, const std::string& source, size_t file_bytes,
                        int rounds) {
  struct Run {
    const char* peer;
    int seeders;
  };
  for (const Run& r : {Run{"bittorrent_1_seeder", 1}, Run{"bittorrent_3_seeders", 3}}) {
    double secs = 0;
    for (int round = 0; round < rounds; ++round) {
      const double t = bittorrent_seconds(source, dir + "/bittorrent-download", r.seeders);
      sync();
      if (t > 0 && (secs == 0 || t < secs)) secs = t;
    }
    if (secs <= 0) {
      std::fprintf(stderr, "bittorrent download with %d seeder(s) failed; no figure\n", r.seeders);
      continue;
    }
    report.figure("fetch_throughput", static_cast<double>(file_bytes) / 1e6 / secs, "MB/s", r.peer);
  }
}

}  // namespace vaeloverlay::bench
