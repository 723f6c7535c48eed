#pragma once

// One peer the swarm has heard of: its connection history and where the swarm holds it.

#include <cstdint>
#include <set>

#include "encoding/records.h"

namespace corvane {

struct SwarmPeer {
  Key32 public_key{};
  int priority = 2;           // 0-4, higher is attempted first
  int attempts = 0;           // failures since the last long-lived connection
  bool proven = false;        // a connection with this peer has opened at least once
  bool tried = false;         // an attempt was started
  bool queued = false;        // in the manager's queue
  bool is_explicit = false;   // joined with join_peer
  bool waiting = false;       // in a retry class
  bool connecting = false;    // an attempt is in progress
  bool client = false;        // the open (or last) connection was dialled by this node
  int64_t connected_at = -1;  // opening time of the current connection, -1 when none
  uint64_t last_failure = 0;  // time of the last failed attempt or disconnection
  int peer_id = 0;            // transport peer id of the open connection, 0 when none
  std::set<Key32> topics;     // topics under which the peer was found

  bool is_connected() const { return connected_at >= 0; }
};

// 0 for a peer tried and never connected; otherwise 2, 4, 3, 1 for 0, 1, 2, 3 attempts, so a
// peer that just failed once goes first and one that keeps failing sinks. Peers past 3 attempts
// are never queued; they get 0.
int swarm_priority(const SwarmPeer& peer);

}  // namespace corvane
