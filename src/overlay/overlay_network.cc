/*
 * Adapts a peer's UdxTransport to the OverlayNetwork interface by forwarding posts and callbacks
 * to it.
 */
#include "overlay/overlay_network.h"

#include "transport/udx_transport.h"

namespace corvane {

namespace {

class TransportNetwork : public OverlayNetwork {
 public:
  explicit TransportNetwork(UdxTransport& transport) : transport_(transport) {}
  void post(Task task) override { transport_.post(std::move(task)); }
  void set_mux_callbacks(MuxReady mux_ready, PeerGone peer_gone) override {
    transport_.set_mux_callbacks(std::move(mux_ready), std::move(peer_gone));
  }

 private:
  // Borrowed: destroying the adapter neither stops the transport nor removes callbacks installed
  // through it.
  UdxTransport& transport_;
};

}  // namespace

std::unique_ptr<OverlayNetwork> overlay_network_of(UdxTransport& transport) {
  return std::make_unique<TransportNetwork>(transport);
}

}  // namespace corvane
