#pragma once

#include <cstddef>
#include <string>

#include "report.h"

namespace vaeloverlay::bench {

// hash_throughput (ours, libsodium) and chunk_hash_throughput (ours) over a file of that size.
void hash_figures(Report& report, const std::string& dir, size_t file_bytes);
// engine_fetch_throughput: fetching engine and serving engines joined in memory on one thread.
void engine_figures(Report& report, const std::string& dir, size_t file_bytes);
// fetch_throughput and fetch_cpu over real connections on loopback, ours against BitTorrent.
void fetch_figures(Report& report, const std::string& dir, size_t file_bytes, bool with_bittorrent = true);
// The holders' process of fetch_figures (bench_overlay --holders ...).
int holders_main(int argc, char** argv);
// fetch_throughput of libtorrent downloading `source` from 1 and from 3 seeders (the best of
// `rounds` downloads each).
void bittorrent_figures(Report& report, const std::string& dir, const std::string& source, size_t file_bytes,
                        int rounds);

}  // namespace vaeloverlay::bench
