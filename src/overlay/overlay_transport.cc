/*
 * Binds one peer's multiplexer channel to the overlay engine. The constructor registers a pair
 * handler and then tries to open a channel itself; the handler opens one only if none exists.
 * Incoming messages and drain events go to the engine, outgoing ones pass the send hook and leave
 * on the channel. When the channel closes, the transport forgets it and takes itself out of the
 * engine, and a later pairing can open a new one.
 */
#include "overlay/overlay_transport.h"

#include "common/log.h"
#include "overlay/messages.h"

namespace corvane {

OverlayTransport::OverlayTransport(Protomux* mux, vaeloverlay::Protocol* engine, std::string label,
                                   OpenCallback on_open, Hooks hooks)
    : mux_(mux),
      engine_(engine),
      label_(std::move(label)),
      on_open_(std::move(on_open)),
      hooks_(std::move(hooks)),
      alive_(std::make_shared<int>(0)) {
  // Captured beside `this`, so the handlers can test it without reading a member of an object that
  // may be destroyed.
  std::weak_ptr<int> alive = alive_;
  mux_->pair(kOverlayProtocol, [this, alive](const std::string&, const std::vector<uint8_t>&) {
    if (alive.expired()) return;
    CVP_LOG("[overlay] pair() fired for %s (channel=%s)\n", label_.c_str(), channel_ ? "already-open" : "creating");
    if (!channel_) open_channel();
  });
  open_channel();
}

OverlayTransport::~OverlayTransport() {
  // Expires before the close below, so an on_close fired by it does not call remove_transport()
  // out of the destructor.
  alive_.reset();
  if (!channel_) return;  // the multiplexer may be gone; nothing of ours in it can run any more
  ProtomuxChannel* ch = channel_;
  channel_ = nullptr;
  mux_->set_drain_callback({});
  mux_->unpair(kOverlayProtocol);
  ch->close();
}

void OverlayTransport::open_channel() {
  if (channel_) return;
  ProtomuxChannel* ch = mux_->create_channel(kOverlayProtocol, {}, {}, true);
  CVP_LOG("[overlay] create_channel(%s) for %s -> %s\n", kOverlayProtocol, label_.c_str(), ch ? "OK" : "NULL");
  if (!ch) return;
  channel_ = ch;
  if (hooks_.channel) hooks_.channel(*ch);
  _register_handlers(*ch);
  // A refused channel is never announced, so the peer never sees it open.
  if (slot_mismatch_) return;
  std::weak_ptr<int> alive = alive_;
  mux_->set_drain_callback([this, alive] {
    if (!alive.expired()) engine_->on_drain(this);
  });
  _install_channel_events(*ch);
  ch->open();
  // open() can run callbacks that close the channel or destroy this object, so `alive` is tested
  // before any member; open_reported_ keeps a synchronous open from being announced twice.
  if (!alive.expired() && channel_ == ch && ch->is_open() && !open_reported_) _on_channel_open();
}

void OverlayTransport::_register_handlers(ProtomuxChannel& ch) {
  std::weak_ptr<int> alive = alive_;
  for (uint8_t i = 0; i < vaeloverlay::msg::kMessageCount; ++i) {
    const uint32_t id = ch.add_message([this, alive, i](const uint8_t* data, size_t len, ProtomuxChannel&) {
      if (!alive.expired()) engine_->dispatch(this, i, data, len);
    });
    // send() uses the message type as the channel's id, so both must agree: if type 0 is given id
    // 1, the channel is refused.
    if (id != i) slot_mismatch_ = true;
  }
}

void OverlayTransport::_install_channel_events(ProtomuxChannel& ch) {
  std::weak_ptr<int> alive = alive_;
  ch.on_open = [this, alive](const uint8_t*, size_t) {
    if (!alive.expired() && !open_reported_) _on_channel_open();
  };
  ch.on_close = [this, alive](bool) {
    if (!alive.expired()) _on_channel_closed();
  };
}

void OverlayTransport::_on_channel_open() {
  CVP_LOG("[overlay] channel OPEN for %s\n", label_.c_str());
  open_reported_ = true;
  if (on_open_) on_open_(this);
}

void OverlayTransport::_on_channel_closed() {
  CVP_LOG("[overlay] channel CLOSED for %s — forgetting it\n", label_.c_str());
  // From here on send() returns false and the destructor leaves the multiplexer alone.
  channel_ = nullptr;
  open_reported_ = false;
  engine_->remove_transport(this);
}

bool OverlayTransport::send(uint8_t type, std::vector<uint8_t> payload) {
  if (!channel_) {
    CVP_LOG("[overlay] SEND %s DROPPED on %s — no channel\n", vaeloverlay::msg::message_name(type), label_.c_str());
    return false;
  }
  if (hooks_.send) hooks_.send(type, payload);
  // Nothing of this object is touched after the send: a stream that fails inside it can end the
  // peer and with it this transport.
  return channel_->send(type, payload.data(), payload.size());
}

}  // namespace corvane
