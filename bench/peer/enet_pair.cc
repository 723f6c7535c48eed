// ENet's side of bench_peer: a host with one connected peer, serviced from the frame loop the way
// the engine's own ENet peer is: each poll services the host until it has no more events.
#include "pair.h"

#ifdef CORVANE_HAVE_ENET

#include <enet/enet.h>

#include <deque>
#include <vector>

#include "report.h"

namespace corvane::bench {
namespace {

// The client host is side A and the server host side B. Packets that reach B wait in received_,
// which owns them until take_all destroys them.
class EnetPair : public PeerPair {
 public:
  EnetPair() { enet_initialize(); }
  // Either host may still be null if connect failed or was never called; both go before ENet
  // itself is shut down.
  ~EnetPair() override {
    if (client_) enet_host_destroy(client_);
    if (server_) enet_host_destroy(server_);
    enet_deinitialize();
  }

  const char* name() const override { return "enet"; }

  bool connect() override {
    ENetAddress bind{};
    enet_address_set_host(&bind, "127.0.0.1");
    // Port 0 lets the system pick a free port, which is read back from the socket below.
    bind.port = 0;
    server_ = enet_host_create(&bind, 4, 2, 0, 0);
    client_ = enet_host_create(nullptr, 1, 2, 0, 0);
    if (!server_ || !client_) return false;
    ENetAddress bound{};
    enet_socket_get_address(server_->socket, &bound);
    // This rewrites the host only, so the port just read stays in place.
    enet_address_set_host(&bound, "127.0.0.1");
    to_server_ = enet_host_connect(client_, &bound, 2, 0);
    // enet_host_connect only starts the handshake. Both hosts need servicing to finish it, hence
    // the polling until both flags are set or 10 seconds have passed.
    double until = now_seconds() + 10;
    while (now_seconds() < until && !(client_up_ && server_up_)) poll();
    return client_up_ && server_up_;
  }

  bool put(const uint8_t* data, size_t len, bool reliable) override {
    ENetPacket* p = enet_packet_create(data, len, reliable ? ENET_PACKET_FLAG_RELIABLE : 0);
    return enet_peer_send(to_server_, 0, p) == 0;
  }

  void poll() override {
    service(client_, false);
    service(server_, true);
  }

  size_t take_all(size_t* bytes) override {
    size_t n = received_.size();
    for (ENetPacket* p : received_) {
      *bytes += p->dataLength;
      enet_packet_destroy(p);
    }
    received_.clear();
    return n;
  }

  bool available() override { return !received_.empty(); }

 private:
  void service(ENetHost* host, bool is_server) {
    ENetEvent ev;
    // The timeout of 0 keeps a poll from waiting; no event (0) and an error (negative) both end
    // the loop.
    while (enet_host_service(host, &ev, 0) > 0) {
      if (ev.type == ENET_EVENT_TYPE_CONNECT) (is_server ? server_up_ : client_up_) = true;
      if (ev.type == ENET_EVENT_TYPE_RECEIVE) {
        if (is_server) {
          received_.push_back(ev.packet);
        } else {
          // Side B alone is measured, but a received packet belongs to the receiver and must still
          // be destroyed.
          enet_packet_destroy(ev.packet);
        }
      }
    }
  }

  ENetHost* server_ = nullptr;
  ENetHost* client_ = nullptr;
  ENetPeer* to_server_ = nullptr;
  bool server_up_ = false, client_up_ = false;
  std::vector<ENetPacket*> received_;
};

}  // namespace

std::unique_ptr<PeerPair> make_enet_pair() { return std::make_unique<EnetPair>(); }

}  // namespace corvane::bench

#else

namespace corvane::bench {
// A null pair makes run_on return false, so this side and its ratios are skipped.
std::unique_ptr<PeerPair> make_enet_pair() { return nullptr; }
}  // namespace corvane::bench

#endif
