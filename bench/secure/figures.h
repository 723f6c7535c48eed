#pragma once

// One function per figure; main.cc lists them in the order they run. A figure that compares
// against another reads it from the Report, so it must run after it.

#include "report.h"

namespace corvane::bench {

void figure_libsodium_bulk(Report& report);
void figure_ours_primitive_bulk(Report& report);
void figure_xx_handshakes(Report& report);
void figure_ik_handshakes(Report& report);

}  // namespace corvane::bench
