// netlab_peer: one DHT node for the netlab runs, started inside a lab host with `netlab exec`.
//
//   netlab_peer bootstrap --port 49737 --bootstrap A,B,C --seconds 100 [--bind 127.0.0.2]
//   netlab_peer listen --seed 2 --bootstrap A,B,C --seconds 80
//   netlab_peer connect --seed 1 --remote-seed 2 --bootstrap A,B,C [--attempts N] [--expect-fail]
#include <cstdio>

#include "netlab/netlab_node.h"

int main(int argc, char** argv) {
  int rc = corvane::netlab::run_role(argc, argv, 1);
  if (rc == 2) {
    std::fprintf(stderr,
                 "usage: netlab_peer bootstrap|listen|connect [--bootstrap a.b.c.d:port,...] [--port N] [--bind HOST]\n"
                 "       [--seed N]"
                 " [--remote-seed N] [--seconds N] [--attempts N] [--timeout-ms N] [--expect-fail]\n");
  }
  return rc;
}
