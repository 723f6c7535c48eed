#pragma once

// One named channel of a Protomux. Channels are made by Protomux::create_channel and owned by
// their multiplexer; see protomux.h for the lifetime of the pointer it hands out.
//
// Typical use:
//   ProtomuxChannel* ch = mux.create_channel("godot-rpc");
//   if (!ch) return;
//   ch->add_message([](const uint8_t* p, size_t n, ProtomuxChannel& c) { ... });  // type 0
//   ch->on_open = [](const uint8_t* handshake, size_t n) { ... };
//   ch->on_close = [&](bool remote) { holder = nullptr; };
//   ch->open();
//   if (ch->is_open()) { ... }  // paired at creation: on_open does not run, this check replaces it

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace corvane {

class Protomux;

enum class ProtomuxChannelState {
  kCreated,    // made, open() not called yet
  kOpening,    // open sent, the peer's open not seen yet
  kOpened,     // paired with the peer's channel
  kClosed,     // closed, on_destroy not run yet
  kDestroyed,  // on_destroy has run
};
const char* to_string(ProtomuxChannelState state);

class ProtomuxChannel {
 public:
  // The payload points into the received frame and is valid only during the call.
  using MessageHandler = std::function<void(const uint8_t* data, size_t len, ProtomuxChannel& channel)>;
  using OpenHandler = std::function<void(const uint8_t* handshake, size_t len)>;
  using CloseHandler = std::function<void(bool remote)>;
  using DestroyHandler = std::function<void()>;

  ProtomuxChannel(const ProtomuxChannel&) = delete;
  ProtomuxChannel& operator=(const ProtomuxChannel&) = delete;
  ~ProtomuxChannel();

  // Runs once, when the channel pairs with the peer's (not for a channel paired at creation).
  OpenHandler on_open;
  // Runs once, when the channel closes; remote is true when the peer closed or refused it or the
  // multiplexer was destroyed.
  CloseHandler on_close;
  // Runs once, right after on_close; the last call the channel makes.
  DestroyHandler on_destroy;

  // Appends a handler; the returned number (0, 1, 2 ... in order) is the message type it gets.
  uint32_t add_message(MessageHandler handler);

  // Announces the channel to the peer. Does nothing once the channel has a local id, is closed,
  // or its multiplexer is gone.
  void open(const uint8_t* handshake = nullptr, size_t len = 0);
  void open(const std::vector<uint8_t>& handshake) { open(handshake.data(), handshake.size()); }

  // False (nothing sent) unless the channel is open and announced. Otherwise the frame goes to the
  // multiplexer's send function and its answer is returned: true when taken without back-pressure.
  // While corked the message joins the batch and true is returned unless a batch frame written
  // during this cork met back-pressure.
  bool send(uint32_t type, const uint8_t* data, size_t len);
  bool send(uint32_t type, const std::vector<uint8_t>& data) { return send(type, data.data(), data.size()); }

  // Tells the peer and closes locally (on_close(false), then on_destroy). Does nothing when closed.
  void close();
  void cork();
  void uncork();

  const std::string& protocol() const { return protocol_; }
  const std::vector<std::string>& aliases() const { return aliases_; }
  const std::vector<uint8_t>& id() const { return id_; }
  const std::string& key() const { return key_; }
  bool opened() const { return opened_; }
  bool closed() const { return closed_; }
  bool destroyed() const { return destroyed_; }
  bool is_open() const { return opened_ && !closed_; }
  ProtomuxChannelState state() const;
  uint32_t local_id() const { return local_id_; }
  uint32_t remote_id() const { return remote_id_; }
  // The peer's open handshake, kept only for a channel paired at creation (on_open never runs
  // for it); empty otherwise.
  const std::vector<uint8_t>& remote_handshake() const { return remote_handshake_; }
  // Null once the multiplexer has been deleted.
  Protomux* mux() const { return mux_; }
  size_t message_type_count() const { return handlers_.size(); }

 private:
  friend class Protomux;
  ProtomuxChannel(Protomux* mux, std::string protocol, std::vector<uint8_t> id, std::vector<std::string> aliases);

  std::string protocol_;
  std::vector<std::string> aliases_;
  std::vector<uint8_t> id_;
  std::string key_;
  bool opened_ = false;
  bool closed_ = false;
  bool destroyed_ = false;
  // A deque keeps a running handler in place when another handler is added during its call.
  std::deque<MessageHandler> handlers_;
  Protomux* mux_;
  uint32_t local_id_ = 0;
  uint32_t remote_id_ = 0;
  std::vector<uint8_t> remote_handshake_;
};

}  // namespace corvane
