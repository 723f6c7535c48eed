#pragma once

// corvane::OverlayTransport: the overlay engine's view of one connected peer, carried on the
// "vael-overlay/v2" channel of the peer's Protomux. Network thread only, like the multiplexer.
//
// Lifetime: the multiplexer is borrowed and may be destroyed first (the peer went away or its
// transport stopped). Everything registered with it (pair handler, channel handlers, drain
// callback) holds only a weak reference to `alive_` and does nothing once this object is gone.
// The multiplexer itself is touched again only while our channel exists, since destroying the
// multiplexer closes the channel first and that clears `channel_`.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "mux/protomux.h"
#include "overlay/protocol.h"
#include "overlay/transport.h"

namespace corvane {

inline constexpr const char* kOverlayProtocol = "vael-overlay/v2";

class OverlayTransport : public vaeloverlay::Transport {
 public:
  using OpenCallback = std::function<void(OverlayTransport* transport)>;
  // Runs on each new channel before the message handlers are registered (tests use it to make
  // the channel hand out other ids).
  using ChannelHook = std::function<void(ProtomuxChannel& channel)>;
  // Sees (and may change) every outgoing message; tests use it to count or corrupt what a holder
  // serves.
  using SendFilter = std::function<void(uint8_t type, std::vector<uint8_t>& payload)>;
  struct Hooks {
    ChannelHook channel;
    SendFilter send;
  };

  OverlayTransport(Protomux* mux, vaeloverlay::Protocol* engine, std::string label, OpenCallback on_open,
                   Hooks hooks = {});
  ~OverlayTransport() override;
  OverlayTransport(const OverlayTransport&) = delete;
  OverlayTransport& operator=(const OverlayTransport&) = delete;

  bool send(uint8_t type, std::vector<uint8_t> payload) override;
  std::string name() const override { return label_; }
  uint32_t capacity_hint() const override { return 0; }

  // Creates and opens our channel unless one exists.
  void open_channel();

  bool slot_mismatch() const { return slot_mismatch_; }
  bool open_reported() const { return open_reported_; }
  bool has_channel() const { return channel_ != nullptr; }
  bool channel_open() const { return channel_ && channel_->is_open(); }
  Protomux* mux() const { return mux_; }

 private:
  void _register_handlers(ProtomuxChannel& ch);
  void _install_channel_events(ProtomuxChannel& ch);
  void _on_channel_open();
  void _on_channel_closed();

  Protomux* mux_;
  vaeloverlay::Protocol* engine_;
  ProtomuxChannel* channel_ = nullptr;
  std::string label_;
  OpenCallback on_open_;
  Hooks hooks_;
  bool open_reported_ = false;
  bool slot_mismatch_ = false;
  std::shared_ptr<int> alive_;
};

}  // namespace corvane
