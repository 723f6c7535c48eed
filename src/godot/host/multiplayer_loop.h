#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "godot/host/handle.h"
#include "godot/multiplayer_peer.h"

namespace godot::host {

struct ReceivedPacket {
  int32_t sender = 0;
  int32_t channel = 0;
  MultiplayerPeer::TransferMode mode = MultiplayerPeer::TRANSFER_MODE_RELIABLE;
  std::vector<uint8_t> bytes;
};

// What the engine's multiplayer tells a game about its peer.
struct MultiplayerEvent {
  enum Kind { kPeerConnected, kPeerDisconnected, kConnectedToServer, kConnectionFailed, kServerDisconnected };
  Kind kind;
  int32_t peer = 0;  // for kPeerConnected and kPeerDisconnected
};
const char* to_string(MultiplayerEvent::Kind kind);

// The engine's own multiplayer loop over one peer, for tests and tools. Each frame it reads the
// peer's status (a peer that is disconnected is not polled), polls it, and, while the peer is
// connected and reports packets available, asks for the packet's sender, channel and mode and then
// takes the packet, exactly in that order, as the engine does. The peer's "peer_connected" and
// "peer_disconnected" signals and the status changes become events. The engine's process_frame
// runs every live loop.
class MultiplayerLoop {
 public:
  explicit MultiplayerLoop(const Handle& peer);
  ~MultiplayerLoop();
  MultiplayerLoop(const MultiplayerLoop&) = delete;
  MultiplayerLoop& operator=(const MultiplayerLoop&) = delete;

  // One frame; returns the number of packets taken.
  int frame();
  // Sends as the engine does: transfer channel, transfer mode and target, then the packet.
  Error send(int32_t target, const std::vector<uint8_t>& bytes,
             MultiplayerPeer::TransferMode mode = MultiplayerPeer::TRANSFER_MODE_RELIABLE, int32_t channel = 0);

  // Packets go to the handler when one is set, else they are kept for take_packets.
  void set_packet_handler(std::function<void(const ReceivedPacket&)> handler) { on_packet_ = std::move(handler); }
  std::vector<ReceivedPacket> take_packets();
  std::vector<MultiplayerEvent> take_events();

  MultiplayerPeer::ConnectionStatus status() const { return last_status_; }
  int32_t unique_id();
  const Handle& peer() const { return peer_; }

 private:
  // Bounds one frame's draining against a peer whose count never drops.
  static constexpr int kMaxPacketsPerFrame = 100000;

  void update_status();
  bool take_one();
  void on_peer_signal(bool connected, int32_t id);

  Handle peer_;
  Callable on_connected_;
  Callable on_disconnected_;
  MultiplayerPeer::ConnectionStatus last_status_ = MultiplayerPeer::CONNECTION_DISCONNECTED;
  std::function<void(const ReceivedPacket&)> on_packet_;
  std::vector<ReceivedPacket> packets_;
  std::vector<MultiplayerEvent> events_;
};

}  // namespace godot::host
