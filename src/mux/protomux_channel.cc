/*
 * Checks the channel's own flags and forwards the work to the multiplexer, which is a friend and
 * can set those flags directly. Once mux_ is null, open, close, cork and uncork do nothing and
 * send returns false, so a channel that outlives its multiplexer's use of it can still be called.
 */
#include "mux/protomux_channel.h"

#include "mux/protomux.h"
#include "mux/protomux_wire.h"

namespace corvane {

const char* to_string(ProtomuxChannelState state) {
  switch (state) {
    case ProtomuxChannelState::kCreated:
      return "created";
    case ProtomuxChannelState::kOpening:
      return "opening";
    case ProtomuxChannelState::kOpened:
      return "opened";
    case ProtomuxChannelState::kClosed:
      return "closed";
    case ProtomuxChannelState::kDestroyed:
      return "destroyed";
  }
  return "unknown";
}

// key_ is computed from protocol_ and id_, so both must stay declared before it: members
// initialize in declaration order.
ProtomuxChannel::ProtomuxChannel(Protomux* mux, std::string protocol, std::vector<uint8_t> id,
                                 std::vector<std::string> aliases)
    : protocol_(std::move(protocol)),
      aliases_(std::move(aliases)),
      id_(std::move(id)),
      key_(protomux_wire::channel_key(protocol_, id_)),
      mux_(mux) {}

ProtomuxChannel::~ProtomuxChannel() = default;

uint32_t ProtomuxChannel::add_message(MessageHandler handler) {
  handlers_.push_back(std::move(handler));
  return static_cast<uint32_t>(handlers_.size() - 1);
}

void ProtomuxChannel::open(const uint8_t* handshake, size_t len) {
  if (mux_) mux_->_open_channel(*this, handshake, len);
}

bool ProtomuxChannel::send(uint32_t type, const uint8_t* data, size_t len) {
  // A channel paired at creation can be opened yet have no local id; it cannot send until open()
  // has announced it.
  if (!mux_ || !opened_ || closed_ || local_id_ == 0) return false;
  return mux_->_send_message(*this, type, data, data ? len : 0);
}

void ProtomuxChannel::close() {
  if (mux_ && !closed_) mux_->_close_local(*this);
}

void ProtomuxChannel::cork() {
  if (mux_) mux_->cork();
}

void ProtomuxChannel::uncork() {
  if (mux_) mux_->uncork();
}

ProtomuxChannelState ProtomuxChannel::state() const {
  // The latest stage is tested first, so a channel with both opened_ and closed_ set reports
  // closed.
  if (destroyed_) return ProtomuxChannelState::kDestroyed;
  if (closed_) return ProtomuxChannelState::kClosed;
  if (opened_) return ProtomuxChannelState::kOpened;
  return local_id_ ? ProtomuxChannelState::kOpening : ProtomuxChannelState::kCreated;
}

}  // namespace corvane
