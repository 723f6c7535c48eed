#pragma once

// A small extension used to test the engine model: a multiplayer peer that keeps packets in memory
// and a node with a few methods and signals.

#include <deque>
#include <vector>

#include "godot/godot.h"

namespace fake {

class FakePeer : public godot::MultiplayerPeerExtension {
  GDCLASS(FakePeer, godot::MultiplayerPeerExtension)

 public:
  // Scripting: start as a server (connected) or a client (connecting) with the given id.
  godot::Error start(int64_t id, bool server);
  // Queues a packet as if it came from a peer.
  void inject(int64_t from, int64_t channel, int64_t mode, const godot::PackedByteArray& data);
  // The next _poll reports that peer as connected or gone; a client's server (1) changes the status.
  void announce(int64_t id);
  void drop(int64_t id);
  void fail();
  godot::Dictionary last_sent() const;
  // The packet virtuals the engine called, in order.
  godot::PackedStringArray call_log() const;

  godot::Error _get_packet(const uint8_t** r_buffer, int32_t* r_buffer_size) override;
  godot::Error _put_packet(const uint8_t* p_buffer, int32_t p_buffer_size) override;
  int32_t _get_available_packet_count() const override;
  int32_t _get_max_packet_size() const override { return 1 << 20; }
  int32_t _get_packet_channel() const override;
  TransferMode _get_packet_mode() const override;
  void _set_transfer_channel(int32_t p_channel) override { channel_ = p_channel; }
  int32_t _get_transfer_channel() const override { return channel_; }
  void _set_transfer_mode(TransferMode p_mode) override { mode_ = p_mode; }
  TransferMode _get_transfer_mode() const override { return mode_; }
  void _set_target_peer(int32_t p_peer) override { target_ = p_peer; }
  int32_t _get_packet_peer() const override;
  bool _is_server() const override { return server_; }
  void _poll() override;
  void _close() override { status_ = CONNECTION_DISCONNECTED; }
  void _disconnect_peer(int32_t p_peer, bool p_force) override { (void)p_force, drop(p_peer); }
  int32_t _get_unique_id() const override { return id_; }
  void _set_refuse_new_connections(bool p_enable) override { refuse_ = p_enable; }
  bool _is_refusing_new_connections() const override { return refuse_; }
  ConnectionStatus _get_connection_status() const override { return status_; }
  // _is_server_relay_supported is left to the engine on purpose.

 protected:
  static void _bind_methods();

 private:
  struct Packet {
    int32_t from;
    int32_t channel;
    TransferMode mode;
    std::vector<uint8_t> bytes;
  };

  void log(const char* name) const { log_.push_back(name); }

  int32_t id_ = 0;
  bool server_ = false;
  bool refuse_ = false;
  ConnectionStatus status_ = CONNECTION_DISCONNECTED;
  int32_t channel_ = 0;
  TransferMode mode_ = TRANSFER_MODE_RELIABLE;
  int32_t target_ = 0;
  std::deque<Packet> queue_;
  std::vector<uint8_t> current_;
  std::vector<std::pair<int32_t, bool>> pending_events_;  // (peer, connected)
  godot::Dictionary last_sent_;
  mutable godot::PackedStringArray log_;
};

class FakeNode : public godot::Node {
  GDCLASS(FakeNode, godot::Node)

 public:
  void _process(double p_delta) override;

  godot::String greet(const godot::String& name);
  int64_t add(int64_t a, int64_t b) const;
  double scale(double value, double factor) const { return value * factor; }
  godot::PackedByteArray reversed(const godot::PackedByteArray& bytes) const;
  int64_t count_strings(const godot::PackedStringArray& strings) const { return strings.size(); }
  godot::Dictionary describe() const;
  // Keeps a counted reference to a FakePeer; anything else is refused on the error output.
  bool attach(godot::Object* peer);
  void detach() { peer_.unref(); }
  void record_greeting(const godot::String& name, int64_t count);
  godot::String last_greeting() const { return last_greeting_; }
  int64_t frames() const { return frames_; }
  double elapsed() const { return elapsed_; }
  // Emits "greeted" with arguments of the wrong types.
  void emit_wrong() { emit_signal("greeted", 7, "seven"); }

 protected:
  static void _bind_methods();

 private:
  int64_t greetings_ = 0;
  int64_t frames_ = 0;
  double elapsed_ = 0;
  godot::String last_greeting_;
  godot::Ref<FakePeer> peer_;
};

}  // namespace fake

extern "C" GDExtensionBool GDE_EXPORT fake_extension_init(GDExtensionInterfaceGetProcAddress p_get_proc_address,
                                                          GDExtensionClassLibraryPtr p_library,
                                                          GDExtensionInitialization* r_initialization);
