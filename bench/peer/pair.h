#pragma once

// A connected pair of multiplayer peers in this process, driven like a game drives its peer: put
// packets on side A, poll both sides once per frame, take what arrived on side B.

#include <cstddef>
#include <cstdint>
#include <memory>

namespace corvane::bench {

class PeerPair {
 public:
  virtual ~PeerPair() = default;
  virtual const char* name() const = 0;
  // Starts both sides and polls until each sees the other; false on failure.
  virtual bool connect() = 0;
  // Queues one packet from A to B.
  virtual bool put(const uint8_t* data, size_t len, bool reliable) = 0;
  // One frame: polls both sides.
  virtual void poll() = 0;
  // Takes every packet available on B (reading peer, channel and mode first, as the engine does);
  // returns how many, adding their bytes to *bytes.
  virtual size_t take_all(size_t* bytes) = 0;
  // Whether B has a packet available right now (the engine's available-packet count).
  virtual bool available() = 0;
  // Diagnostics for standard error (retransmissions and the like), if the side has any.
  virtual void describe() {}
};

std::unique_ptr<PeerPair> make_ours_pair();
// Null when the benchmark was built without ENet.
std::unique_ptr<PeerPair> make_enet_pair();

}  // namespace corvane::bench
