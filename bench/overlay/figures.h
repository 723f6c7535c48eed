#pragma once

#include <cstddef>
#include <string>

#include "report.h"

namespace vaeloverlay::bench {

// hash_throughput (ours, libsodium) and chunk_hash_throughput (ours) over a file of that size.
void hash_figures(Report& report, const std::string& dir, size_t file_bytes);
// engine_fetch_throughput: fetching engine and serving engines joined in memory on one thread.
void engine_figures(Report& report, const std::string& dir, size_t file_bytes);

}  // namespace vaeloverlay::bench
