/*
 * Drives one multiplayer peer through its engine virtuals and collects the results as packets and
 * events. frame() reads the status, polls, reads the status again and then drains packets through
 * take_one(), while the peer's signals arrive in on_peer_signal(). Both the signals and
 * update_status() append to one event queue, so a signal delivered during the poll stands ahead of
 * a status change found after it.
 */
#include "godot/host/multiplayer_loop.h"

#include "godot/host/engine.h"

namespace godot::host {

const char* to_string(MultiplayerEvent::Kind kind) {
  switch (kind) {
    case MultiplayerEvent::kPeerConnected:
      return "peer_connected";
    case MultiplayerEvent::kPeerDisconnected:
      return "peer_disconnected";
    case MultiplayerEvent::kConnectedToServer:
      return "connected_to_server";
    case MultiplayerEvent::kConnectionFailed:
      return "connection_failed";
    case MultiplayerEvent::kServerDisconnected:
      return "server_disconnected";
  }
  return "unknown";
}

// The lambdas capture this, so the object must stay at one address and the destructor has to
// disconnect them. They are kept as members because disconnecting needs the same Callables. A
// signal without arguments counts as id 0.
MultiplayerLoop::MultiplayerLoop(const Handle& peer) : peer_(peer) {
  on_connected_ = Callable([this](const Array& args) -> Variant {
    on_peer_signal(true, args.size() > 0 ? int32_t(args[0]) : 0);
    return Variant();
  });
  on_disconnected_ = Callable([this](const Array& args) -> Variant {
    on_peer_signal(false, args.size() > 0 ? int32_t(args[0]) : 0);
    return Variant();
  });
  peer_.connect("peer_connected", on_connected_);
  peer_.connect("peer_disconnected", on_disconnected_);
  if (Engine* e = Engine::current()) e->add_loop(this);
}

MultiplayerLoop::~MultiplayerLoop() {
  Engine* e = Engine::current();
  if (e == nullptr) return;
  e->remove_loop(this);
  if (peer_.is_valid()) {
    ObjectRecord* r = e->record(peer_.id());
    // Tested first because the constructor does not look at the results of its connects, and the
    // connection may have been removed since.
    if (e->is_connected(*r, "peer_connected", on_connected_)) e->disconnect(*r, "peer_connected", on_connected_);
    if (e->is_connected(*r, "peer_disconnected", on_disconnected_)) {
      e->disconnect(*r, "peer_disconnected", on_disconnected_);
    }
  }
}

int MultiplayerLoop::frame() {
  update_status();
  if (last_status_ == MultiplayerPeer::CONNECTION_DISCONNECTED) return 0;
  Engine* e = Engine::current();
  if (e == nullptr || !e->call_virtual<void>(peer_, "_poll", nullptr)) return 0;
  // Polling may have connected or lost the peer.
  update_status();
  // A peer that is still connecting is polled, but no packets are taken from it.
  if (last_status_ != MultiplayerPeer::CONNECTION_CONNECTED) return 0;
  int taken = 0;
  int32_t available = 0;
  // The count is asked again before each packet, since taking or handling one may change it. A
  // failed read ends the frame.
  while (taken < kMaxPacketsPerFrame && e->call_virtual(peer_, "_get_available_packet_count", &available) &&
         available > 0) {
    if (!take_one()) break;
    taken++;
  }
  return taken;
}

bool MultiplayerLoop::take_one() {
  Engine* e = Engine::current();
  ReceivedPacket packet;
  // Asked before _get_packet because afterwards the peer may already describe a different packet.
  e->call_virtual(peer_, "_get_packet_peer", &packet.sender);
  e->call_virtual(peer_, "_get_packet_channel", &packet.channel);
  e->call_virtual(peer_, "_get_packet_mode", &packet.mode);
  const uint8_t* buffer = nullptr;
  int32_t size = 0;
  // Starts as a failure, so a call that writes no result is not mistaken for success.
  Error err = ERR_UNAVAILABLE;
  e->call_virtual(peer_, "_get_packet", &err, &buffer, &size);
  if (err != OK) {
    e->report_error("Error getting packet! " + std::to_string(static_cast<int>(err)));
    return false;
  }
  // Copied so that the packet does not depend on the peer's buffer. A packet of size 0 is still
  // delivered, with no bytes.
  if (buffer != nullptr && size > 0) packet.bytes.assign(buffer, buffer + size);
  if (on_packet_) {
    on_packet_(packet);
  } else {
    packets_.push_back(std::move(packet));
  }
  return true;
}

// Only a drop to disconnected makes an event: from connecting it is kConnectionFailed, from
// connected it is kServerDisconnected. A rise to connected queues nothing here.
void MultiplayerLoop::update_status() {
  MultiplayerPeer::ConnectionStatus status = MultiplayerPeer::CONNECTION_DISCONNECTED;
  if (Engine* e = Engine::current()) e->call_virtual(peer_, "_get_connection_status", &status);
  if (status == last_status_) return;
  if (status == MultiplayerPeer::CONNECTION_DISCONNECTED) {
    events_.push_back({last_status_ == MultiplayerPeer::CONNECTION_CONNECTING ? MultiplayerEvent::kConnectionFailed
                                                                              : MultiplayerEvent::kServerDisconnected,
                       0});
  }
  last_status_ = status;
}

void MultiplayerLoop::on_peer_signal(bool connected, int32_t id) {
  events_.push_back({connected ? MultiplayerEvent::kPeerConnected : MultiplayerEvent::kPeerDisconnected, id});
  bool is_server = false;
  Engine* e = Engine::current();
  // For a client, the server's id appearing means its own connection is complete, so two events
  // are queued, kPeerConnected first.
  if (connected && id == MultiplayerPeer::TARGET_PEER_SERVER && e != nullptr &&
      e->call_virtual(peer_, "_is_server", &is_server) && !is_server) {
    events_.push_back({MultiplayerEvent::kConnectedToServer, id});
  }
}

Error MultiplayerLoop::send(int32_t target, const std::vector<uint8_t>& bytes, MultiplayerPeer::TransferMode mode,
                            int32_t channel) {
  Engine* e = Engine::current();
  if (e == nullptr || !peer_.is_valid()) return ERR_UNCONFIGURED;
  // These settings go first because _put_packet receives only the bytes and their size.
  e->call_virtual<void>(peer_, "_set_transfer_channel", nullptr, channel);
  e->call_virtual<void>(peer_, "_set_transfer_mode", nullptr, mode);
  e->call_virtual<void>(peer_, "_set_target_peer", nullptr, target);
  Error err = ERR_UNAVAILABLE;
  e->call_virtual(peer_, "_put_packet", &err, bytes.data(), static_cast<int32_t>(bytes.size()));
  return err;
}

// The exchange leaves the queue empty, so each packet is handed out once.
std::vector<ReceivedPacket> MultiplayerLoop::take_packets() { return std::exchange(packets_, {}); }

std::vector<MultiplayerEvent> MultiplayerLoop::take_events() { return std::exchange(events_, {}); }

int32_t MultiplayerLoop::unique_id() {
  int32_t id = 0;
  if (Engine* e = Engine::current()) e->call_virtual(peer_, "_get_unique_id", &id);
  return id;
}

}  // namespace godot::host
