/*
 * Mirrors the engine's packet and multiplayer peer classes and supplies the base for peers
 * implemented in a library. The extension's virtuals have inert defaults: packet transfer fails,
 * queries answer zero, false, reliable or disconnected, and the rest do nothing. A registration
 * template runs the base class's registration first and then binds these methods by name.
 */
#pragma once

#include <cstdint>

#include "godot/class_db.h"
#include "godot/defs.h"
#include "godot/ref_counted.h"

namespace godot {

class PacketPeer : public RefCounted {
  GODOT_NATIVE_CLASS(PacketPeer, RefCounted)
};

// The engine's multiplayer transport. The engine class declares the signals "peer_connected" and
// "peer_disconnected", each with the argument id: int.
class MultiplayerPeer : public PacketPeer {
  GODOT_NATIVE_CLASS(MultiplayerPeer, PacketPeer)

 public:
  // The numbers match the engine's own enum and cross over to it, so they must not be renumbered.
  enum TransferMode {
    TRANSFER_MODE_UNRELIABLE = 0,
    TRANSFER_MODE_UNRELIABLE_ORDERED = 1,
    TRANSFER_MODE_RELIABLE = 2,
  };
  enum ConnectionStatus {
    CONNECTION_DISCONNECTED = 0,
    CONNECTION_CONNECTING = 1,
    CONNECTION_CONNECTED = 2,
  };
  // Zero addresses every connected peer, while the server has the fixed id 1.
  static constexpr int32_t TARGET_PEER_BROADCAST = 0;
  static constexpr int32_t TARGET_PEER_SERVER = 1;
};

const char* to_string(MultiplayerPeer::TransferMode p_mode);
const char* to_string(MultiplayerPeer::ConnectionStatus p_status);

// The base a library derives its multiplayer peer from. The engine calls the overrides below by
// name; one that is not overridden is reported by the engine as missing when it is needed.
class MultiplayerPeerExtension : public MultiplayerPeer {
  GODOT_NATIVE_CLASS(MultiplayerPeerExtension, MultiplayerPeer)

 public:
  // An override hands out a pointer to its own memory instead of filling a buffer, so that memory
  // must stay valid after the return. The default leaves both outputs unset, so they must not be
  // read on an error.
  virtual Error _get_packet(const uint8_t** r_buffer, int32_t* r_buffer_size) {
    (void)r_buffer, (void)r_buffer_size;
    return ERR_UNAVAILABLE;
  }
  virtual Error _put_packet(const uint8_t* p_buffer, int32_t p_buffer_size) {
    (void)p_buffer, (void)p_buffer_size;
    return ERR_UNAVAILABLE;
  }
  virtual int32_t _get_available_packet_count() const { return 0; }
  virtual int32_t _get_max_packet_size() const { return 0; }
  // The _get_packet_ queries for channel, mode and peer describe an incoming packet; the
  // _transfer_ pairs configure outgoing ones.
  virtual int32_t _get_packet_channel() const { return 0; }
  virtual TransferMode _get_packet_mode() const { return TRANSFER_MODE_RELIABLE; }
  virtual void _set_transfer_channel(int32_t p_channel) { (void)p_channel; }
  virtual int32_t _get_transfer_channel() const { return 0; }
  virtual void _set_transfer_mode(TransferMode p_mode) { (void)p_mode; }
  virtual TransferMode _get_transfer_mode() const { return TRANSFER_MODE_RELIABLE; }
  virtual void _set_target_peer(int32_t p_peer) { (void)p_peer; }
  virtual int32_t _get_packet_peer() const { return 0; }
  virtual bool _is_server() const { return false; }
  virtual void _poll() {}
  virtual void _close() {}
  virtual void _disconnect_peer(int32_t p_peer, bool p_force) { (void)p_peer, (void)p_force; }
  // Zero cannot be mistaken for a real peer, as it is the broadcast target.
  virtual int32_t _get_unique_id() const { return 0; }
  virtual void _set_refuse_new_connections(bool p_enable) { (void)p_enable; }
  virtual bool _is_refusing_new_connections() const { return false; }
  virtual bool _is_server_relay_supported() const { return false; }
  virtual ConnectionStatus _get_connection_status() const { return CONNECTION_DISCONNECTED; }

 protected:
  template <typename T, typename B>
  static void register_virtuals() {
    // MultiplayerPeer declares no version of its own, so this resolves to an inherited one, with T
    // and B passed on unchanged.
    MultiplayerPeer::register_virtuals<T, B>();
    // A virtual added above also needs a line here to be bound by name.
    GODOT_BIND_VIRTUAL(_get_packet)
    GODOT_BIND_VIRTUAL(_put_packet)
    GODOT_BIND_VIRTUAL(_get_available_packet_count)
    GODOT_BIND_VIRTUAL(_get_max_packet_size)
    GODOT_BIND_VIRTUAL(_get_packet_channel)
    GODOT_BIND_VIRTUAL(_get_packet_mode)
    GODOT_BIND_VIRTUAL(_set_transfer_channel)
    GODOT_BIND_VIRTUAL(_get_transfer_channel)
    GODOT_BIND_VIRTUAL(_set_transfer_mode)
    GODOT_BIND_VIRTUAL(_get_transfer_mode)
    GODOT_BIND_VIRTUAL(_set_target_peer)
    GODOT_BIND_VIRTUAL(_get_packet_peer)
    GODOT_BIND_VIRTUAL(_is_server)
    GODOT_BIND_VIRTUAL(_poll)
    GODOT_BIND_VIRTUAL(_close)
    GODOT_BIND_VIRTUAL(_disconnect_peer)
    GODOT_BIND_VIRTUAL(_get_unique_id)
    GODOT_BIND_VIRTUAL(_set_refuse_new_connections)
    GODOT_BIND_VIRTUAL(_is_refusing_new_connections)
    GODOT_BIND_VIRTUAL(_is_server_relay_supported)
    GODOT_BIND_VIRTUAL(_get_connection_status)
  }
};

}  // namespace godot
