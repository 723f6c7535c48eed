#pragma once

// The command bodies. Each takes the loaded runtime and answers the process's exit code; the
// work is in the pieces they call (PeerNode, Chat, the overlay helpers, the renderers).

#include <memory>
#include <string>

#include "cli/key_file.h"
#include "cli/peer_node.h"
#include "cli/runtime.h"

namespace corvane::cli {

int run_keygen(Runtime& rt);
int run_bootstrap(Runtime& rt);
int run_listen(Runtime& rt);
int run_connect(Runtime& rt);
int run_swarm(Runtime& rt);
int run_put(Runtime& rt);
int run_get(Runtime& rt);
int run_mput(Runtime& rt);
int run_mget(Runtime& rt);
int run_share(Runtime& rt);
int run_fetch(Runtime& rt);
int run_status(Runtime& rt);
int run_demo(Runtime& rt);

// Dispatches on the command name.
int run_command(Runtime& rt);

// ---- shared by the command bodies ----

// The values a put carries travel in one datagram.
inline constexpr size_t kMaxValueBytes = 1000;

// A peer of the tool on the DHT with its identity.
struct DhtPeer {
  std::unique_ptr<PeerNode> node;
  Identity identity;
};

// Makes the peer, loads or makes its identity and joins the DHT as the options say (--port,
// --bootstrap, --key, --timeout); reports "ready". On failure reports the error and answers the
// exit code in *exit_code.
std::unique_ptr<DhtPeer> bring_up_dht_peer(Runtime& rt, int* exit_code, bool wait_bootstrapped = true);

// The time-out of the command: --timeout or its default.
double command_timeout(const Runtime& rt);

// Reports a failure and answers its exit code.
int fail(Runtime& rt, int exit_code, const std::string& message);

// The library's status dictionaries as one "status" result.
void report_status(Runtime& rt, PeerNode& peer, const std::string& label);

}  // namespace corvane::cli
