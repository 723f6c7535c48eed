// bench_secure: the secure channel's figures. With arguments, runs only the figures named.
#include <sodium.h>

#include <cstdio>
#include <cstring>

#include "figures.h"

namespace {

struct Figure {
  const char* key;
  void (*run)(corvane::bench::Report&);
};

// Rows run from top to bottom, whatever the order of the arguments.
const Figure kFigures[] = {
    {"libsodium_bulk", corvane::bench::figure_libsodium_bulk},
    {"ours_primitive_bulk", corvane::bench::figure_ours_primitive_bulk},
    {"xx_handshakes", corvane::bench::figure_xx_handshakes},
    {"ik_handshakes", corvane::bench::figure_ik_handshakes},
    {"transport_bulk", corvane::bench::figure_transport_bulk},
    {"transport_rtt", corvane::bench::figure_transport_rtt},
};

bool selected(const char* key, int argc, char** argv) {
  // A name that matches no row is not reported: given alone, it runs nothing and the exit code is
  // still 0.
  if (argc < 2) return true;
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], key) == 0) return true;
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  // A repeated call returns 1, so only a negative result is a failure. This must precede the
  // figures, which draw random keys.
  if (sodium_init() < 0) {
    std::fprintf(stderr, "bench_secure: sodium_init failed\n");
    return 1;
  }
  // One report is shared by the whole run, so a later figure can refer to an earlier one.
  corvane::bench::Report report;
  for (const Figure& f : kFigures) {
    if (!selected(f.key, argc, argv)) continue;
    std::fprintf(stderr, "bench_secure: running %s\n", f.key);
    f.run(report);
  }
  return 0;
}
