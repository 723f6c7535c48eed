/*
 * Carries many protocol channels over one framed stream by matching local opens with remote opens
 * of the same key. An incoming frame goes from recv through _dispatch to a control handler or to
 * the channel in the addressed remote slot, while outgoing frames go straight to the send function
 * or, when corked, into a batch. An Info per key queues whichever side opened first, and a remote
 * slot holds the peer's early messages until a local channel takes them. Callbacks may re-enter or
 * delete the multiplexer, so code that runs them holds a CallScope and tests its alive flag before
 * touching members again.
 */
#include "mux/protomux.h"

#include <algorithm>
#include <climits>

#include "common/log.h"
#include "encoding/compact.h"
#include "mux/protomux_wire.h"

namespace corvane {

using protomux_wire::channel_key;
using protomux_wire::encode_id_frame;
using protomux_wire::printable;

namespace {

// Frames up to this size are built in the reusable scratch buffer; larger ones get their own.
constexpr size_t kScratchLimit = 128 * 1024;

// Wire ids are 64-bit; log lines print them as 32-bit, saturated rather than wrapped.
unsigned log_id(uint64_t id) { return static_cast<unsigned>(std::min<uint64_t>(id, UINT32_MAX)); }

}  // namespace

const char* to_string(ProtomuxState state) {
  switch (state) {
    case ProtomuxState::kAlive:
      return "alive";
    case ProtomuxState::kDestroyed:
      return "destroyed";
  }
  return "unknown";
}

// Pairing state for one protocol and id, shared by the channels of that key. It refers to slots by
// wire id, which is the table index plus one, so growth of the tables does not disturb it.
struct Protomux::Info {
  std::string key;
  std::vector<std::string> alias_keys;
  size_t opened = 0;              // local channels of this key announced and not closed
  std::deque<uint32_t> incoming;  // remote ids whose open waits for a local channel
  std::deque<uint32_t> outgoing;  // local ids whose open waits for the peer
  // Cleared when that channel closes, with no fallback to an earlier one: open A, then B, then
  // close B, and find_channel returns null although A is still open.
  ProtomuxChannel* last = nullptr;
  // Set once the info has left the maps. A parked info can still be reached by code on the stack,
  // and the flag turns a second release into a no-op.
  bool released = false;
};

// Owns a copy of the payload, since the bytes given to recv belong to the caller and may be gone
// by the time a channel opens.
struct Protomux::QueuedMessage {
  uint64_t type;
  std::vector<uint8_t> data;
};

// What the peer sent for a remote id before a local channel took it. Once a channel created for it
// is bound to the slot, `info` is null and the queue waits for that channel's open().
struct Protomux::PendingRemote {
  Info* info = nullptr;
  std::vector<uint8_t> handshake;
  std::deque<QueuedMessage> queue;
  // This open's share of buffered_bytes_. Whoever drops the pending state must subtract it first,
  // or the total bound would shrink for good.
  size_t charged = 0;
};

// With neither member set the slot is free. Pending alone is an open waiting for a local channel,
// both together a channel paired at creation whose queue is not yet drained, and channel alone is
// normal traffic.
struct Protomux::RemoteSlot {
  ProtomuxChannel* channel = nullptr;
  std::unique_ptr<PendingRemote> pending;
  bool in_use() const { return channel || pending; }
};

// Marks a multiplexer call in progress. When the multiplexer is deleted from a callback, every
// scope on the stack is marked dead (the code above it must return without touching the
// multiplexer) and the outermost one takes the channels, freeing them once the stack has unwound.
struct Protomux::CallScope {
  explicit CallScope(Protomux* m) : mux(m), outer(m->scope_) { m->scope_ = this; }
  ~CallScope() {
    // A dead scope must not touch mux, which no longer exists. Any orphans are freed right after
    // this, as the member is destroyed.
    if (!alive) return;
    mux->scope_ = outer;
    if (!outer) mux->_scope_ended();
  }
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;

  Protomux* mux;
  CallScope* outer;
  bool alive = true;
  // Filled in the outermost scope alone, because that one is the last to leave the stack.
  std::vector<std::unique_ptr<ProtomuxChannel>> orphans;
};

// An outgoing frame: the scratch buffer when it is free (no allocation), else its own bytes, so a
// send function that feeds a frame back into this multiplexer cannot overwrite one being sent.
struct Protomux::FrameBuffer {
  // The scope member keeps the multiplexer's death visible during send(). The buffer is sized up
  // front and the caller writes exactly that many bytes before sending.
  FrameBuffer(Protomux& m, size_t n) : mux(m), scope(&m), size(n) {
    if (!m.scratch_busy_ && n <= kScratchLimit) {
      if (m.scratch_.size() < n) m.scratch_.resize(n);
      bytes = m.scratch_.data();
      m.scratch_busy_ = scratch = true;
    } else {
      own.resize(n);
      bytes = own.data();
    }
  }
  ~FrameBuffer() {
    // The send function may have deleted the multiplexer, so the flag is released only while it
    // lives. An inner frame that used its own bytes leaves the flag to the outer one.
    if (scratch && scope.alive) mux.scratch_busy_ = false;
  }
  bool send() { return mux._send_frame(bytes, size); }

  Protomux& mux;
  CallScope scope;
  size_t size;
  uint8_t* bytes = nullptr;
  bool scratch = false;
  std::vector<uint8_t> own;
};

Protomux::Protomux(SendFunction send, ProtomuxLimits limits) : send_(std::move(send)), limits_(limits) {}

// Closes everything, then decides who frees the channel objects. With no call in progress they go
// with channels_; otherwise frames on the stack still hold references to them, so they move to the
// outermost scope.
Protomux::~Protomux() {
  destroy();
  if (!scope_) {
    for (auto& c : channels_) c->mux_ = nullptr;
    return;
  }
  CallScope* outermost = scope_;
  for (CallScope* s = scope_; s; s = s->outer) {
    s->alive = false;
    outermost = s;
  }
  // Both lists are taken: a channel already buried may still be running its own handler further up
  // the stack. Clearing mux_ tells its methods that there is nothing left to call.
  for (auto* list : {&channels_, &graveyard_}) {
    for (auto& c : *list) {
      c->mux_ = nullptr;
      outermost->orphans.push_back(std::move(c));
    }
  }
}

// Defined here because RemoteSlot is an incomplete type in the header, and the vector needs its
// size.
size_t Protomux::remote_slot_count() const { return remote_.size(); }

void Protomux::drain() {
  if (!drain_) return;
  DrainCallback cb = drain_;  // the callback may replace itself
  cb();
}

// ---- channels -----------------------------------------------------------------------------------

ProtomuxChannel* Protomux::create_channel(std::string_view protocol, const std::vector<uint8_t>& id,
                                          const std::vector<std::string>& aliases, bool unique) {
  if (destroyed_) return nullptr;
  // Looks at announced channels only, so one that was created but not yet opened does not block a
  // unique request.
  if (unique && opened(protocol, id)) return nullptr;
  std::unique_ptr<ProtomuxChannel> owned(new ProtomuxChannel(this, std::string(protocol), id, aliases));
  ProtomuxChannel* ch = owned.get();
  channels_.push_back(std::move(owned));
  // The channel is stored before pairing. Without an info nobody has opened this key, and the
  // channel's own info is made later by _open_channel.
  if (Info* info = _find_info(ch->key_)) _pair_at_creation(*ch, *info);
  return ch;
}

// Takes the oldest waiting remote open for the new channel. The slot keeps its queue and its
// charge until open() drains it, but the open stops counting as pending here. Returns false when
// none was waiting.
bool Protomux::_pair_at_creation(ProtomuxChannel& ch, Info& info) {
  while (!info.incoming.empty()) {
    const uint32_t rid = info.incoming.front();
    info.incoming.pop_front();
    --pending_opens_;
    RemoteSlot& slot = remote_[rid - 1];
    if (!slot.pending || slot.channel) continue;
    slot.channel = &ch;
    // Detached because the info may be released below while the pending state lives on.
    slot.pending->info = nullptr;
    ch.remote_id_ = rid;
    ch.remote_handshake_ = std::move(slot.pending->handshake);
    CVP_LOG("[Protomux] Channel::_fully_open('%s') local_id=%u remote_id=%u opened=%d closed=%d\n",
            printable(ch.protocol_).c_str(), ch.local_id_, rid, 0, 0);
    ch.opened_ = true;
    // Must stay the last use of info: with no call in progress this may free it at once.
    _release_if_unused(info);
    return true;
  }
  return false;
}

// Returns a 1-based id, as 0 means "none" throughout. Released indexes are reused first, the
// latest one foremost: with free_local_ holding 0 and 2 the next ids are 3 and then 1. Reuse keeps
// the ids dense, which the receiving side's _accept_remote_id demands.
uint32_t Protomux::_take_local_id() {
  if (!free_local_.empty()) {
    const uint32_t index = free_local_.back();
    free_local_.pop_back();
    return index + 1;
  }
  local_.push_back(nullptr);
  return static_cast<uint32_t>(local_.size());
}

// Announces the channel to the peer. A second open, or one after close, does nothing. The tables
// are filled before the frame goes out because the send function may feed the peer's answer back
// at once, and that answer has to find the id in outgoing.
void Protomux::_open_channel(ProtomuxChannel& ch, const uint8_t* handshake, size_t len) {
  if (ch.local_id_ != 0 || ch.closed_) return;
  CallScope scope(this);
  const uint32_t lid = _take_local_id();
  local_[lid - 1] = &ch;
  ch.local_id_ = lid;
  Info& info = _get_or_create_info(ch.protocol_, ch.id_, ch.aliases_);
  ++info.opened;
  info.last = &ch;
  // A channel paired at creation already has its remote id, so it must not wait in the queue for
  // another open.
  if (ch.remote_id_ == 0) info.outgoing.push_back(lid);
  CVP_LOG("[Protomux] Channel::open('%s') _local_id=%u _remote_id=%u\n", printable(ch.protocol_).c_str(), lid,
          ch.remote_id_);
  const std::vector<uint8_t> frame = protomux_wire::encode_open(lid, ch.protocol_, ch.id_, handshake, len);
  _send_control(frame);
  if (!scope.alive) return;
  CVP_LOG("[Protomux] Channel::open('%s') SENT Open msg: local_id=%u, buf_size=%zu\n", printable(ch.protocol_).c_str(),
          lid, frame.size());
  // A channel paired at creation gets what the peer sent meanwhile now that its handlers exist.
  if (ch.remote_id_ != 0) _deliver_queued(ch);
}

void Protomux::_fully_open(ProtomuxChannel& ch, const uint8_t* handshake, size_t len) {
  CVP_LOG("[Protomux] Channel::_fully_open('%s') local_id=%u remote_id=%u opened=%d closed=%d\n",
          printable(ch.protocol_).c_str(), ch.local_id_, ch.remote_id_, ch.opened_ ? 1 : 0, ch.closed_ ? 1 : 0);
  // A channel paired at creation already has opened_ set.
  if (ch.opened_ || ch.closed_) return;
  ch.opened_ = true;
  if (!ch.on_open) return;
  CVP_LOG("[Protomux] Channel::_fully_open('%s') firing on_open callback\n", printable(ch.protocol_).c_str());
  // Moved out first, so it runs once and stays alive even if it closes the channel or sets a new
  // on_open.
  ProtomuxChannel::OpenHandler on_open = std::move(ch.on_open);
  ch.on_open = nullptr;
  on_open(handshake, len);
}

// Hands over queued messages in arrival order until the queue is empty, the channel closes or the
// multiplexer dies. Messages that arrive meanwhile join the end of the same queue, so order is
// kept.
void Protomux::_deliver_queued(ProtomuxChannel& ch) {
  CallScope scope(this);
  while (scope.alive && !ch.closed_ && ch.remote_id_ != 0) {
    // Looked up again on each round, because a handler may make remote_ grow and so move the
    // slots.
    RemoteSlot& slot = remote_[ch.remote_id_ - 1];
    if (!slot.pending) return;
    if (slot.pending->queue.empty()) {
      // What is still charged here is the cost of the open itself. Dropping the pending state
      // switches the slot to direct delivery.
      buffered_bytes_ -= slot.pending->charged;
      slot.pending.reset();
      return;
    }
    // Taken out of the queue and paid back before the handler runs, since closing the channel
    // there frees the slot and subtracts whatever is still charged.
    QueuedMessage m = std::move(slot.pending->queue.front());
    slot.pending->queue.pop_front();
    const size_t cost = m.data.size() + kQueuedMessageOverhead;
    slot.pending->charged -= cost;
    buffered_bytes_ -= cost;
    _deliver(ch, m.type, m.data.data(), m.data.size());
  }
}

// A type with no handler is dropped without an answer to the peer.
void Protomux::_deliver(ProtomuxChannel& ch, uint64_t type, const uint8_t* data, size_t len) {
  if (type >= ch.handlers_.size() || !ch.handlers_[type]) return;
  ch.handlers_[type](data, len, ch);
}

bool Protomux::_send_message(ProtomuxChannel& ch, uint32_t type, const uint8_t* data, size_t len) {
  if (cork_depth_ > 0) {
    // Writing out a full batch may run callbacks that close this channel.
    if (!_make_batch_room() || ch.closed_ || ch.local_id_ == 0) return false;
    batch_.append_message(ch.local_id_, type, data, len);
    // False still means the message was queued; it reports back-pressure met while writing out an
    // earlier part of this cork.
    return !batch_backpressure_;
  }
  FrameBuffer frame(*this, protomux_wire::message_size(ch.local_id_, type, len));
  protomux_wire::write_message(frame.bytes, ch.local_id_, type, data, len);
  return frame.send();
}

void Protomux::_close_local(ProtomuxChannel& ch) {
  if (ch.closed_) return;
  CallScope scope(this);
  // The frame is built before _close, which sets both ids to 0, and is sent afterwards.
  std::vector<uint8_t> frame;
  if (ch.local_id_ != 0) {
    frame = encode_id_frame(protomux_wire::kClose, ch.local_id_);
  } else if (ch.remote_id_ != 0) {
    // Paired at creation but never announced: the peer's channel waits for an answer, so refuse it.
    frame = encode_id_frame(protomux_wire::kReject, ch.remote_id_);
  }
  _close(ch, false);
  if (!scope.alive || frame.empty()) return;
  _send_control(frame);
}

// Shared end of a channel for both sides; it sends nothing itself. All tables are updated before
// the callbacks run, so a handler that opens the same key again finds consistent state.
void Protomux::_close(ProtomuxChannel& ch, bool remote) {
  if (ch.closed_) return;
  ch.closed_ = true;
  Info* info = _find_info(ch.key_);
  if (info) {
    // A channel that was paired but never announced was not counted, hence the test on the local
    // id.
    if (ch.local_id_ != 0 && info->opened > 0) --info->opened;
    if (info->last == &ch) info->last = nullptr;
  }
  if (ch.remote_id_ != 0) {
    _free_remote_slot(ch.remote_id_);
    ch.remote_id_ = 0;
    // A paired id is free at once. An unpaired one is returned by _on_open_pairing or _on_reject
    // when the answer comes, so freeing it here would put it in the list twice.
    if (ch.local_id_ != 0) free_local_.push_back(ch.local_id_ - 1);
  }
  // An unpaired local id stays reserved in the info's outgoing queue until the peer answers.
  if (ch.local_id_ != 0) {
    local_[ch.local_id_ - 1] = nullptr;
    ch.local_id_ = 0;
  }
  if (info) _release_if_unused(*info);
  _finish_close(ch, remote);
}

// Runs on_close and then on_destroy, each moved out so that it can run only once. on_destroy
// follows even if on_close deleted the multiplexer, as the channel then lives on among the
// orphans.
void Protomux::_finish_close(ProtomuxChannel& ch, bool remote) {
  CallScope scope(this);
  ProtomuxChannel::CloseHandler on_close = std::move(ch.on_close);
  ch.on_close = nullptr;
  if (on_close) on_close(remote);
  if (!ch.destroyed_) {
    ch.destroyed_ = true;
    ProtomuxChannel::DestroyHandler on_destroy = std::move(ch.on_destroy);
    ch.on_destroy = nullptr;
    if (on_destroy) on_destroy();
  }
  if (scope.alive) _bury(ch);
}

// Moves the channel from the live list to the graveyard. It is freed when the outermost scope
// ends, so a caller without a scope of its own must not use it after _close.
void Protomux::_bury(ProtomuxChannel& ch) {
  for (size_t i = 0; i < channels_.size(); ++i) {
    if (channels_[i].get() != &ch) continue;
    graveyard_.push_back(std::move(channels_[i]));
    channels_.erase(channels_.begin() + static_cast<std::ptrdiff_t>(i));
    return;
  }
}

void Protomux::_scope_ended() {
  // Moved out first: a dying channel's callables may own things that call back in.
  auto dead = std::move(graveyard_);
  auto infos = std::move(released_infos_);
  graveyard_.clear();
  released_infos_.clear();
}

// ---- pairing, batching, destroy -------------------------------------------------------------------

void Protomux::pair(std::string_view protocol, const std::vector<uint8_t>& id, PairHandler handler) {
  std::string key = channel_key(protocol, id);
  if (handler) {
    pair_handlers_[key] = std::move(handler);
  } else {
    pair_handlers_.erase(key);
  }
}

void Protomux::unpair(std::string_view protocol, const std::vector<uint8_t>& id) {
  pair_handlers_.erase(channel_key(protocol, id));
}

bool Protomux::opened(std::string_view protocol, const std::vector<uint8_t>& id) const {
  const Info* info = _find_info(channel_key(protocol, id));
  return info && info->opened > 0;
}

ProtomuxChannel* Protomux::find_channel(std::string_view protocol, const std::vector<uint8_t>& id) const {
  const Info* info = _find_info(channel_key(protocol, id));
  return info && info->last && !info->last->closed_ ? info->last : nullptr;
}

void Protomux::cork() { ++cork_depth_; }

void Protomux::uncork() {
  // An unmatched uncork is ignored, and the test for 0 comes before the decrement so that the
  // unsigned depth cannot wrap. With depth 2 the first call only lowers it to 1 and the second
  // writes the batch.
  if (cork_depth_ == 0 || --cork_depth_ > 0) return;
  batch_backpressure_ = false;
  _flush_batch();
}

// Writes the batch out early once it asks for it. False means the multiplexer was deleted during
// the send, not that the transport pushed back; back-pressure is remembered in the flag until the
// last uncork.
bool Protomux::_make_batch_room() {
  if (!batch_.wants_flush()) return true;
  CallScope scope(this);
  const bool ok = _flush_batch();
  if (!scope.alive) return false;
  if (!ok) batch_backpressure_ = true;
  return true;
}

bool Protomux::_flush_batch() {
  if (batch_.empty()) return true;
  FrameBuffer frame(*this, batch_.frame_size());
  batch_.write_frame(frame.bytes);
  batch_.clear();  // before sending: a reply fed back in starts a batch of its own
  return frame.send();
}

// Sends a control frame now or adds it to the open batch, which keeps it in order with the
// messages already there. The batch takes the channel number as an argument, so the frame's
// leading channel byte is skipped.
bool Protomux::_send_control(const std::vector<uint8_t>& frame) {
  if (cork_depth_ == 0) return _send_frame(frame.data(), frame.size());
  if (!_make_batch_room()) return false;
  batch_.append_raw(protomux_wire::kControlChannel, frame.data() + 1, frame.size() - 1);
  return !batch_backpressure_;
}

bool Protomux::_send_frame(const uint8_t* frame, size_t len) { return send_ ? send_(frame, len) : false; }

void Protomux::destroy() {
  if (destroyed_) return;
  // Set before any callback runs, so that a handler can neither create channels nor feed frames
  // into the teardown.
  destroyed_ = true;
  CallScope scope(this);
  _flush_batch();
  if (!scope.alive) return;
  for (uint32_t rid = 1; rid <= remote_.size(); ++rid) {
    if (remote_[rid - 1].pending && !remote_[rid - 1].channel) _drop_pending(rid);
  }
  // Closing removes entries from channels_, so the loop walks a copy. The pointers stay valid
  // because this scope delays freeing, and a channel that a handler has already closed is skipped
  // by _close.
  std::vector<ProtomuxChannel*> all;
  all.reserve(channels_.size());
  for (auto& c : channels_) all.push_back(c.get());
  for (ProtomuxChannel* ch : all) {
    if (!scope.alive) return;
    _close(*ch, true);
  }
}

// ---- receiving ------------------------------------------------------------------------------------

void Protomux::recv(const uint8_t* data, size_t len) {
  if (len == 0 || !data || destroyed_) return;
  CVP_LOG("[Protomux] recv: %zu bytes, first_byte=0x%02x\n", len, data[0]);
  CallScope scope(this);
  CompactState s = compact_reader(data, len);
  uint64_t channel = 0;
  if (decode_uint(&s, &channel) != 0) return;
  CVP_LOG("[Protomux] recv: decoded remote_id=%u, remaining=%zu bytes\n", log_id(channel), len - s.start);
  _dispatch(channel, data + s.start, len - s.start, false);
}

void Protomux::_dispatch(uint64_t channel, const uint8_t* item, size_t len, bool in_batch) {
  CompactState s = compact_reader(item, len);
  uint64_t type = 0;
  if (decode_uint(&s, &type) != 0) return;
  if (channel == protomux_wire::kControlChannel) {
    _on_control(type, item + s.start, len - s.start, in_batch);
  } else {
    _on_message(channel, type, item + s.start, len - s.start);
  }
}

void Protomux::_on_control(uint64_t type, const uint8_t* body, size_t len, bool in_batch) {
  switch (type) {
    case protomux_wire::kBatch:
      // A batch never carries a batch; following one would let a frame drive the recursion.
      if (!in_batch) _on_batch(body, len);
      return;
    case protomux_wire::kOpen:
      _on_open(body, len);
      return;
    case protomux_wire::kReject:
      _on_reject(protomux_wire::read_id(body, len));
      return;
    case protomux_wire::kClose:
      _on_close(protomux_wire::read_id(body, len));
      return;
    default:
      return;
  }
}

void Protomux::_on_batch(const uint8_t* body, size_t len) {
  CallScope scope(this);
  // Replies that handlers send while the batch is read are gathered into a batch of their own.
  cork();
  protomux_wire::for_each_batch_item(body, len, [&](uint64_t channel, const uint8_t* item, size_t n) {
    _dispatch(channel, item, n, true);
    // Stops at the next item once a handler has deleted or destroyed the multiplexer.
    return scope.alive && !destroyed_;
  });
  if (scope.alive) uncork();
}

void Protomux::_on_message(uint64_t remote_id, uint64_t type, const uint8_t* payload, size_t len) {
  if (remote_id == 0 || remote_id > remote_.size()) return;
  RemoteSlot& slot = remote_[remote_id - 1];
  // Pending is tested before channel: while older messages are still queued, a new one has to go
  // behind them even if a channel is bound.
  if (slot.pending) {
    _queue_message(static_cast<uint32_t>(remote_id), type, payload, len);
  } else if (slot.channel) {
    _deliver(*slot.channel, type, payload, len);
  }
}

void Protomux::_on_open(const uint8_t* body, size_t len) {
  const protomux_wire::OpenMessage m = protomux_wire::read_open(body, len);
  const std::string protocol =
      m.protocol ? std::string(reinterpret_cast<const char*>(m.protocol), m.protocol_len) : std::string();
  const std::vector<uint8_t> id(m.id, m.id + m.id_len);
  CVP_LOG("[Protomux] _on_open: %zu bytes\n", len);
  CVP_LOG("[Protomux] _on_open: remote_id=%u protocol='%s' id_len=%zu\n", log_id(m.local_id),
          printable(protocol).c_str(), m.id_len);
  if (m.local_id == 0) {
    _send_control(encode_id_frame(protomux_wire::kReject, 0));
    return;
  }
  if (!_accept_remote_id(m.local_id)) return;
  const auto rid = static_cast<uint32_t>(m.local_id);
  Info& info = _get_or_create_info(protocol, id, {});
  CVP_LOG("[Protomux] _on_open: info->outgoing.size()=%zu info->incoming.size()=%zu\n", info.outgoing.size(),
          info.incoming.size());
  if (info.outgoing.empty()) {
    _on_open_waiting(info, rid, protocol, id, m.handshake, m.handshake_len);
  } else {
    _on_open_pairing(info, rid, m.handshake, m.handshake_len);
  }
}

// The lines invalid frames cause are written whatever the switches, so a peer sending nothing else
// could fill a log with them: after the first ones only every kInvalidLineEvery-th is written.
bool Protomux::_invalid_line_due() {
  // Counts from 0, so invalid frames 0 to 63 are logged, then 1024, 2048 and so on.
  const uint64_t n = invalid_frames_++;
  return n < kInvalidLinesInFull || n % kInvalidLineEvery == 0;
}

// Remote ids are dense: a free slot, or one past the end of the table (which then grows).
bool Protomux::_accept_remote_id(uint64_t remote_id) {
  if (remote_id <= remote_.size() && !remote_[remote_id - 1].in_use()) return true;
  if (remote_id == remote_.size() + 1) {
    if (remote_.size() < limits_.max_remote_slots) {
      remote_.emplace_back();
      return true;
    }
    CVP_LOG("[Protomux] open refused: remote slot table full, remote_id=%u\n", log_id(remote_id));
    _send_control(encode_id_frame(protomux_wire::kReject, remote_id));
    return false;
  }
  if (_invalid_line_due()) log::write("[Protomux] Invalid open message: remoteId=%u\n", log_id(remote_id));
  return false;
}

// Parks a remote open for which no local channel is waiting. A 20-byte key with a 32-byte
// handshake is charged 64 + 20 + 32 = 116 bytes.
void Protomux::_on_open_waiting(Info& info, uint32_t remote_id, const std::string& protocol,
                                const std::vector<uint8_t>& id, const uint8_t* handshake, size_t handshake_len) {
  const size_t charge = kPendingOpenOverhead + info.key.size() + handshake_len;
  if (charge > limits_.max_slot_buffered_bytes || buffered_bytes_ + charge > limits_.max_buffered_bytes) {
    CVP_LOG("[Protomux] open refused: %zu bytes would pass the buffer bound, remote_id=%u\n", charge, remote_id);
    // The info may have been created just for this open, and a refused open must not leave it
    // behind.
    _release_if_unused(info);
    _send_control(encode_id_frame(protomux_wire::kReject, remote_id));
    return;
  }
  auto pending = std::make_unique<PendingRemote>();
  pending->info = &info;
  if (handshake_len) pending->handshake.assign(handshake, handshake + handshake_len);
  pending->charged = charge;
  remote_[remote_id - 1].pending = std::move(pending);
  buffered_bytes_ += charge;
  ++pending_opens_;
  // Queued before the pair handler is called, because create_channel inside that handler pairs by
  // looking in incoming.
  info.incoming.push_back(remote_id);
  _call_pair_handler(info, remote_id, protocol, id);
}

void Protomux::_call_pair_handler(Info& info, uint32_t remote_id, const std::string& protocol,
                                  const std::vector<uint8_t>& id) {
  auto it = pair_handlers_.find(channel_key(protocol, id));
  // The handler for the exact id wins; the one registered without an id is the fallback.
  if (it == pair_handlers_.end() && !id.empty()) it = pair_handlers_.find(channel_key(protocol, {}));
  if (it == pair_handlers_.end()) {
    _reject_all_incoming(info);
    return;
  }
  CallScope scope(this);
  PairHandler handler = it->second;  // the handler may unpair itself
  handler(protocol, id);
  if (!scope.alive) return;
  const RemoteSlot& slot = remote_[remote_id - 1];
  // Checked after the handler, so an open that got its channel is not refused. With the default
  // limit of 64, the 65th open still waiting at this point is.
  if (slot.pending && !slot.channel && pending_opens_ > limits_.max_pending_opens) {
    CVP_LOG("[Protomux] open refused: %zu opens waiting, remote_id=%u\n", pending_opens_, remote_id);
    _refuse(remote_id);
  }
}

void Protomux::_on_open_pairing(Info& info, uint32_t remote_id, const uint8_t* handshake, size_t len) {
  // Opens of one key pair in the order they were announced, the oldest first.
  const uint32_t lid = info.outgoing.front();
  info.outgoing.pop_front();
  CVP_LOG("[Protomux] _on_open: PAIRING with local_id=%u\n", lid);
  ProtomuxChannel* ch = lid <= local_.size() ? local_[lid - 1] : nullptr;
  if (!ch) {
    // Closed before the peer answered; the id is free again and the open stays unanswered.
    free_local_.push_back(lid - 1);
    _release_if_unused(info);
    return;
  }
  remote_[remote_id - 1].channel = ch;  // bound before on_open, which may close the channel
  ch->remote_id_ = remote_id;
  _fully_open(*ch, handshake, len);
}

// Valid only for an open of ours that is still unanswered, so the id is searched in the outgoing
// queues. Anything else counts as an invalid frame.
void Protomux::_on_reject(uint64_t local_id) {
  Info* owner = nullptr;
  if (local_id != 0 && local_id <= local_.size()) {
    for (auto& [key, info] : infos_) {
      auto it = std::find(info->outgoing.begin(), info->outgoing.end(), local_id);
      if (it == info->outgoing.end()) continue;
      info->outgoing.erase(it);
      owner = info.get();
      break;
    }
  }
  if (!owner) {
    if (_invalid_line_due()) log::write("[Protomux] Invalid reject message: localId=%u\n", log_id(local_id));
    return;
  }
  CallScope scope(this);
  free_local_.push_back(static_cast<uint32_t>(local_id - 1));
  // There is no channel here if it was closed locally before the reject came; then only the id is
  // recovered.
  if (ProtomuxChannel* ch = local_[local_id - 1]) _close(*ch, true);
  // _close may have released the info already. The scope keeps its memory alive and the released
  // flag makes this call harmless.
  if (scope.alive) _release_if_unused(*owner);
}

void Protomux::_on_close(uint64_t remote_id) {
  if (remote_id == 0 || remote_id > remote_.size()) return;
  RemoteSlot& slot = remote_[remote_id - 1];
  if (slot.channel) {
    _close(*slot.channel, true);
  } else if (slot.pending) {
    // The peer withdrew an open we had not answered; a later channel must not pair with it.
    _drop_pending(static_cast<uint32_t>(remote_id));
  }
}

// ---- remote slots and bounds ----------------------------------------------------------------------

void Protomux::_queue_message(uint32_t remote_id, uint64_t type, const uint8_t* payload, size_t len) {
  PendingRemote& pending = *remote_[remote_id - 1].pending;
  const size_t cost = len + kQueuedMessageOverhead;
  // The bounds cover overhead too, so empty messages also use them up: each costs 48 bytes, and
  // one of 100 bytes costs 148.
  if (pending.charged + cost > limits_.max_slot_buffered_bytes || buffered_bytes_ + cost > limits_.max_buffered_bytes) {
    CVP_LOG("[Protomux] refusing remote_id=%u: %zu bytes queued before its channel opened\n", remote_id,
            pending.charged);
    _refuse(remote_id);
    return;
  }
  pending.queue.push_back(QueuedMessage{type, std::vector<uint8_t>(payload, payload + len)});
  pending.charged += cost;
  buffered_bytes_ += cost;
}

// Clears the local state first and sends the reject last, because the send may feed back a frame
// that uses the same id again.
void Protomux::_refuse(uint32_t remote_id) {
  CallScope scope(this);
  const std::vector<uint8_t> reject = encode_id_frame(protomux_wire::kReject, remote_id);
  if (ProtomuxChannel* ch = remote_[remote_id - 1].channel) {
    _close(*ch, true);
  } else {
    _drop_pending(remote_id);
  }
  if (scope.alive) _send_control(reject);
}

void Protomux::_reject_all_incoming(Info& info) {
  // The first _drop_pending may already release the info, which the remaining slots still point
  // to; the scope keeps it alive until they are done.
  CallScope scope(this);
  const std::deque<uint32_t> ids = std::move(info.incoming);
  info.incoming.clear();
  for (uint32_t rid : ids) _drop_pending(rid);
  _release_if_unused(info);
  for (uint32_t rid : ids) {
    if (!scope.alive) return;
    _send_control(encode_id_frame(protomux_wire::kReject, rid));
  }
}

// An unanswered remote open goes away with everything queued for it.
void Protomux::_drop_pending(uint32_t remote_id) {
  RemoteSlot& slot = remote_[remote_id - 1];
  if (!slot.pending || slot.channel) return;
  Info* info = slot.pending->info;
  buffered_bytes_ -= slot.pending->charged;
  slot.pending.reset();
  // Reached only by opens without a channel. Those paired at creation left the count in
  // _pair_at_creation, which is why _free_remote_slot does not lower it.
  --pending_opens_;
  if (!info) return;
  auto it = std::find(info->incoming.begin(), info->incoming.end(), remote_id);
  if (it != info->incoming.end()) info->incoming.erase(it);
  _release_if_unused(*info);
}

void Protomux::_free_remote_slot(uint32_t remote_id) {
  RemoteSlot& slot = remote_[remote_id - 1];
  if (slot.pending) {
    buffered_bytes_ -= slot.pending->charged;
    slot.pending.reset();
  }
  slot.channel = nullptr;
}

// ---- infos ----------------------------------------------------------------------------------------

Protomux::Info* Protomux::_find_info(const std::string& key) const {
  if (auto it = infos_.find(key); it != infos_.end()) return it->second.get();
  if (auto it = alias_infos_.find(key); it != alias_infos_.end()) return it->second;
  return nullptr;
}

Protomux::Info& Protomux::_get_or_create_info(std::string_view protocol, const std::vector<uint8_t>& id,
                                              const std::vector<std::string>& aliases) {
  std::string key = channel_key(protocol, id);
  Info* info = _find_info(key);
  if (!info) {
    auto owned = std::make_unique<Info>();
    owned->key = key;
    info = owned.get();
    infos_.emplace(std::move(key), std::move(owned));
  }
  for (const std::string& alias : aliases) {
    std::string alias_key = channel_key(alias, id);
    // A key that already leads to an info keeps it; the alias is then not recorded here.
    if (_find_info(alias_key)) continue;
    info->alias_keys.push_back(alias_key);
    alias_infos_.emplace(std::move(alias_key), info);
  }
  return *info;
}

// An info lives while a local channel of its key is open or an open waits in either direction.
// One let go of during a call is parked until the outermost call returns.
void Protomux::_release_if_unused(Info& info) {
  if (info.released || info.opened > 0 || !info.incoming.empty() || !info.outgoing.empty()) return;
  info.released = true;
  for (const std::string& k : info.alias_keys) {
    auto it = alias_infos_.find(k);
    // Erases the alias only while it still points to this info.
    if (it != alias_infos_.end() && it->second == &info) alias_infos_.erase(it);
  }
  auto it = infos_.find(info.key);
  if (it == infos_.end() || it->second.get() != &info) return;
  std::unique_ptr<Info> owned = std::move(it->second);
  infos_.erase(it);
  // With no call in progress the info is freed on return, so callers must not use the reference
  // afterwards.
  if (scope_) released_infos_.push_back(std::move(owned));
}

}  // namespace corvane
