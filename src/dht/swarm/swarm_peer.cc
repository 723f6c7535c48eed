/*
 * Ranks a peer from its history; the table is indexed only after both guards pass.
 */
#include "dht/swarm/swarm_peer.h"

namespace corvane {

int swarm_priority(const SwarmPeer& peer) {
  static constexpr int kByAttempts[4] = {2, 4, 3, 1};
  if (peer.tried && !peer.proven) return 0;
  if (peer.attempts < 0 || peer.attempts > 3) return 0;
  return kByAttempts[peer.attempts];
}

}  // namespace corvane
