#pragma once

namespace corvane {

class UdxTransport;

// Implemented by the engine's multiplayer peer object, so that other engine classes (the overlay
// node) can reach the transport of a peer they were handed as an engine Object without depending
// on the engine folder: they check the class through the engine model, then dynamic_cast to this.
class TransportOwner {
 public:
  virtual ~TransportOwner() = default;
  virtual UdxTransport& owned_transport() = 0;
};

}  // namespace corvane
