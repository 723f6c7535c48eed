#pragma once

// One function per figure; main.cc lists them in the order they run. A figure that compares
// against another reads it from the Report, so it must run after it.

#include "report.h"

namespace corvane::bench {

void figure_libsodium_bulk(Report& report);
void figure_ours_primitive_bulk(Report& report);
void figure_xx_handshakes(Report& report);
void figure_ik_handshakes(Report& report);
// A direct connection on loopback, plain and encrypted (transport_figures.cc); the bulk ratio
// against libsodium needs figure_libsodium_bulk first.
void figure_transport_bulk(Report& report);
void figure_transport_rtt(Report& report);

}  // namespace corvane::bench
