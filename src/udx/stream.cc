#include "udx/stream.h"

#include <cerrno>

#include "udx/socket.h"

namespace corvane::udx {

const char* to_string(StreamState s) {
  switch (s) {
    case StreamState::kUnused:
      return "unused";
    case StreamState::kIdle:
      return "idle";
    case StreamState::kConnected:
      return "connected";
    case StreamState::kClosing:
      return "closing";
    case StreamState::kClosed:
      return "closed";
    case StreamState::kFinalized:
      return "finalized";
  }
  return "unknown";
}

// The timer handle lives apart from the Stream so that a Stream deleted early can still let libuv
// finish closing it.
struct Stream::TimerBox {
  uv_timer_t timer;
  Stream* owner = nullptr;
};

Stream::Stream() = default;

Stream::~Stream() {
  _detach();
  if (timer_) {
    timer_->owner = nullptr;
    if (!uv_is_closing(reinterpret_cast<uv_handle_t*>(&timer_->timer))) {
      uv_close(reinterpret_cast<uv_handle_t*>(&timer_->timer), _on_timer_closed);
    }
    timer_ = nullptr;
  }
}

void Stream::_detach() {
  if (inst_) inst_->_unregister(this);
  if (socket_ && state_ == StreamState::kConnected) socket_->_remove_stream(this);
  if (state_ == StreamState::kIdle || state_ == StreamState::kConnected) state_ = StreamState::kClosed;
  socket_ = nullptr;
}

int Stream::init(Instance& instance, uint32_t local_id, CloseCallback on_close, FinalizeCallback on_finalize) {
  if (state_ != StreamState::kUnused) return -EINVAL;
  if (instance._find(local_id)) return -EADDRINUSE;
  inst_ = &instance;
  local_id_ = local_id;
  close_cb_ = std::move(on_close);
  finalize_cb_ = std::move(on_finalize);
  core_ = std::make_unique<StreamCore>(local_id);
  StreamCore::Callbacks cb;
  cb.on_read = [this](const uint8_t* d, size_t n) {
    if (read_cb_) read_cb_(*this, d, n);
  };
  cb.on_message = [this](const uint8_t* d, size_t n) {
    if (msg_cb_) msg_cb_(*this, d, n);
  };
  cb.on_drain = [this] {
    if (drain_cb_) drain_cb_(*this);
  };
  cb.on_close = [this](CloseStatus st) { _on_core_close(st); };
  core_->set_callbacks(std::move(cb));
  timer_ = new TimerBox();
  timer_->owner = this;
  uv_timer_init(instance.loop(), &timer_->timer);
  timer_->timer.data = timer_;
  instance._register(this);
  state_ = StreamState::kIdle;
  return 0;
}

int Stream::connect(Socket& socket, uint32_t remote_id, const IPv4Address& remote) {
  if (state_ != StreamState::kIdle || !socket.is_open() || socket.instance() != inst_) return -EINVAL;
  uint64_t now = Instance::now_us();
  socket_ = &socket;
  remote_ = remote;
  core_->connect(remote_id, now);
  state_ = StreamState::kConnected;
  socket._add_stream(this);
  if (!held_.empty()) {
    replay_held_ = true;
    _defer();
  }
  _kick();
  return 0;
}

void Stream::set_keepalive(uint32_t ms) {
  if (!core_) return;
  core_->set_keepalive_us(uint64_t(ms) * 1000);
  if (state_ == StreamState::kConnected) _arm_timer(Instance::now_us());
}

void Stream::read_start(DataCallback cb) {
  if (!core_) return;
  read_cb_ = std::move(cb);
  if (core_->pending_read_bytes() == 0) {
    core_->set_reading(true);
  } else {
    // Bytes already held are handed over from the loop, not from inside this call.
    start_reading_ = true;
    _defer();
  }
}

void Stream::read_stop() {
  start_reading_ = false;
  if (core_) core_->set_reading(false);
}

void Stream::recv_start(DataCallback cb) { msg_cb_ = std::move(cb); }

int Stream::write(std::vector<uint8_t> data, WriteCallback done) {
  if (state_ != StreamState::kIdle && state_ != StreamState::kConnected) return -EPIPE;
  if (destroy_requested_) return -EPIPE;
  int r = core_->write(std::move(data), std::move(done));
  if (r >= 0) _kick();
  return r;
}

int Stream::write(const uint8_t* data, size_t len, WriteCallback done) {
  return write(std::vector<uint8_t>(data, data + len), std::move(done));
}

int Stream::send(const uint8_t* data, size_t len) {
  if (len > kMaxMessageSize) return -EMSGSIZE;
  if (state_ == StreamState::kIdle) return -ENOTCONN;
  if (state_ != StreamState::kConnected || destroy_requested_) return -EPIPE;
  uint8_t* slot = socket_->_can_batch() ? socket_->_batch_slot() : nullptr;
  if (!slot) return -EAGAIN;
  uint64_t now = Instance::now_us();
  int n = core_->make_message(data, len, slot, now);
  if (n < 0) return n;
  socket_->_batch_commit(size_t(n), remote_);
  if (!inst_->_in_dispatch()) socket_->_flush_batch();
  _arm_timer(now);
  return 0;
}

int Stream::destroy() {
  if ((state_ != StreamState::kIdle && state_ != StreamState::kConnected) || destroy_requested_) return -EINVAL;
  destroy_requested_ = true;
  // A connected core only marks itself (no callback runs), and delivers nothing from here on; the
  // DESTROY and the close callback follow from the loop.
  if (state_ == StreamState::kConnected) core_->destroy();
  _defer();
  return 0;
}

StreamStats Stream::stats() const { return core_ ? core_->stats() : StreamStats{}; }

// ---- loop side ----

void Stream::_kick() {
  if (state_ != StreamState::kConnected) return;
  if (inst_->_in_dispatch()) {
    inst_->_mark_dirty(this);
  } else {
    _flush(Instance::now_us());
  }
}

void Stream::_flush(uint64_t now_us) {
  if (state_ == StreamState::kConnected || (state_ == StreamState::kClosing && socket_)) {
    while (socket_ && socket_->_can_batch()) {
      uint8_t* slot = socket_->_batch_slot();
      if (!slot) break;
      size_t n = core_->next_packet(slot, now_us);
      if (!n) break;
      socket_->_batch_commit(n, remote_);
    }
    if (socket_ && !inst_->_in_dispatch()) socket_->_flush_batch();
  }
  if (state_ == StreamState::kClosing) socket_ = nullptr;
  _arm_timer(now_us);
}

void Stream::_on_datagram(const uint8_t* data, size_t len, uint64_t now_us) {
  core_->on_datagram(data, len, now_us);
  inst_->_mark_dirty(this);
}

void Stream::_hold(Socket* socket, const uint8_t* data, size_t len, const IPv4Address& from) {
  // Our peers never send datagrams above kMaxDatagram; holding bigger ones would only let a
  // stranger tie up memory for an id it guessed.
  if (held_.size() >= kMaxHeldPackets || len > kMaxDatagram) return;
  held_.push_back(Held{socket, from, std::vector<uint8_t>(data, data + len)});
}

void Stream::_defer() {
  deferred_ = true;
  if (!timer_) return;
  armed_deadline_ = 0;
  uv_timer_start(&timer_->timer, _on_timer_cb, 0, 0);
}

void Stream::_arm_timer(uint64_t now_us) {
  if (!timer_ || deferred_) return;
  uint64_t deadline = state_ == StreamState::kClosing ? 0 : core_->next_deadline();
  if (deadline == armed_deadline_) return;
  armed_deadline_ = deadline;
  if (deadline == kNever) {
    uv_timer_stop(&timer_->timer);
    return;
  }
  // Round up: libuv timers tick in milliseconds and an early wake-up would find nothing to do.
  uint64_t ms = deadline <= now_us ? 0 : (deadline - now_us + 999) / 1000;
  uv_timer_start(&timer_->timer, _on_timer_cb, ms, 0);
}

void Stream::_on_timer_cb(uv_timer_t* t) {
  auto* box = static_cast<TimerBox*>(t->data);
  if (box->owner) box->owner->_on_timer();
}

void Stream::_on_timer() {
  armed_deadline_ = kNever;
  uint64_t now = Instance::now_us();
  inst_->_enter();
  if (deferred_) {
    deferred_ = false;
    _run_deferred(now);
  }
  if (state_ == StreamState::kConnected) core_->on_timer(now);
  _flush(now);
  inst_->_leave(now);
  if (state_ == StreamState::kClosing) _finish_close();
}

void Stream::_run_deferred(uint64_t now_us) {
  if (replay_held_) {
    replay_held_ = false;
    std::vector<Held> held = std::move(held_);
    held_.clear();
    for (const Held& h : held) {
      if (state_ != StreamState::kConnected) break;
      if (h.socket == socket_ && h.from == remote_) core_->on_datagram(h.bytes.data(), h.bytes.size(), now_us);
    }
  }
  if (start_reading_ && state_ == StreamState::kConnected) {
    start_reading_ = false;
    core_->set_reading(true);
  }
  if (destroy_requested_ && (state_ == StreamState::kIdle || state_ == StreamState::kConnected)) {
    core_->destroy();
  }
}

void Stream::_on_core_close(CloseStatus status) {
  close_status_ = status;
  bool was_connected = state_ == StreamState::kConnected;
  state_ = StreamState::kClosing;
  // Leave the routing tables now, so a socket can close as soon as its streams have.
  inst_->_unregister(this);
  if (was_connected && socket_) socket_->_remove_stream(this);
  held_.clear();
  _defer();
}

void Stream::_finish_close() {
  state_ = StreamState::kClosed;
  socket_ = nullptr;
  CloseCallback cb = std::move(close_cb_);
  if (cb) cb(*this, close_status_);
  if (timer_ && timer_->owner == this) {
    uv_close(reinterpret_cast<uv_handle_t*>(&timer_->timer), _on_timer_closed);
  }
}

void Stream::_on_timer_closed(uv_handle_t* h) {
  auto* box = static_cast<TimerBox*>(h->data);
  Stream* self = box->owner;
  delete box;
  if (!self) return;
  self->timer_ = nullptr;
  self->state_ = StreamState::kFinalized;
  self->inst_ = nullptr;  // finished with the instance: it may go before this object
  FinalizeCallback cb = std::move(self->finalize_cb_);
  if (cb) cb(*self);
}

}  // namespace corvane::udx
