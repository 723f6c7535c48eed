#pragma once

// What the VaelOverlay node needs from the network thread of the peer it is attached to: a
// queue of closures run there in posting order, and the two multiplexer callbacks. The peer's
// UdxTransport provides both; tests use an in-process twin.

#include <cstdint>
#include <functional>
#include <memory>

namespace corvane {

class Protomux;
class UdxTransport;

class OverlayNetwork {
 public:
  using Task = std::function<void()>;
  using MuxReady = std::function<void(int32_t peer_id, Protomux* mux)>;
  using PeerGone = std::function<void(int32_t peer_id)>;

  virtual ~OverlayNetwork() = default;
  // Any thread; runs the task on the network thread, after every task posted before it.
  virtual void post(Task task) = 0;
  // Installs both callbacks on the network thread (after earlier posts); peers whose
  // multiplexer is already ready are reported at once.
  virtual void set_mux_callbacks(MuxReady mux_ready, PeerGone peer_gone) = 0;
};

// The network of a peer's transport; the transport must outlive it.
std::unique_ptr<OverlayNetwork> overlay_network_of(UdxTransport& transport);

}  // namespace corvane
