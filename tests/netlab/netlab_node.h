#pragma once

// The roles a DHT node plays in the netlab runs (and in the connect benchmark, which runs the same
// roles in the lab): a bootstrap node, a listener that answers pings, and a connector that dials
// the listener by key, once or several times, each time as a fresh node. Each role drives a plain
// CorvaneMultiplayerPeer the way the engine does, once a millisecond, and is bounded in time.
//
// Output on standard output, one line per event, so a script or the benchmark can follow:
//   ready                                          the listener is reachable
//   connected peer=<id> path=<path> seen=<hosts>   the listener got a connection
//   attempt=<n> ok=1 ms=<ms> path=<path> seen=<hosts>  a connector attempt that exchanged data
//   attempt=<n> ok=0 ms=<ms> reason=<text>         one that failed
// <hosts> lists, comma separated, every host this side learnt for the other: the addresses in its
// connection diagnostics (relay, server, punched, payload addresses, relay node) and where the
// peer's stream sends, so a run can check that a hidden side's address never reached the other.

#include <cstdint>
#include <string>
#include <vector>

namespace corvane::netlab {

struct RoleOptions {
  std::vector<std::string> bootstrap;  // "a.b.c.d:port"
  int port = 0;                        // bootstrap role: the port to serve
  std::string bind;                    // bootstrap role: the local host to bind ("" = every one)
  int seed = 1;                        // identity seed
  int remote_seed = 2;                 // connect role: the listener's seed
  int seconds = 60;                    // how long bootstrap and listen roles run
  int attempts = 1;                    // connect role
  int timeout_ms = 40000;              // connect role: per attempt
  bool expect_fail = false;            // connect role: success is every attempt failing cleanly
  bool relay = false;                  // bootstrap role: run the relay service
  bool force_relay = false;            // listen and connect roles: connect only through relays
};

// 32-byte public key of a seed's identity.
std::vector<uint8_t> public_key_of_seed(int seed);

// Exit codes: 0 done as expected, 1 failed, 3 timed out before the role could start.
int run_bootstrap(const RoleOptions& o);
int run_listen(const RoleOptions& o);
int run_connect(const RoleOptions& o);

// Parses "--name value" arguments after the role; false on anything unknown.
bool parse_role_options(int argc, char** argv, int first, RoleOptions* out);
// Dispatches argv[first] ("bootstrap", "listen", "connect") with the options after it; 2 on a
// usage error.
int run_role(int argc, char** argv, int first);

}  // namespace corvane::netlab
