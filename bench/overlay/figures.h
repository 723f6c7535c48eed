#pragma once

#include <cstddef>
#include <string>

#include "report.h"

namespace vaeloverlay::bench {

// hash_throughput (ours, libsodium) and chunk_hash_throughput (ours) over a file of that size.
void hash_figures(Report& report, const std::string& dir, size_t file_bytes);

}  // namespace vaeloverlay::bench
