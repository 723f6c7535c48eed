#pragma once

// The protocol engine's view of one peer. The node's implementation puts messages on the peer's
// overlay channel; tests use in-memory twins.

#include <cstdint>
#include <string>
#include <vector>

namespace vaeloverlay {

class Transport {
 public:
  virtual ~Transport() = default;
  // Puts one message of this id on the channel. False means the stream wants the sender to wait
  // for its drain notification (or that there is no channel).
  virtual bool send(uint8_t type, std::vector<uint8_t> payload) = 0;
  // Used in logs.
  virtual std::string name() const = 0;
  // A throughput hint for the fetch window; 0 means no hint.
  virtual uint32_t capacity_hint() const = 0;
};

}  // namespace vaeloverlay
