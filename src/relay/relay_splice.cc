/*
 * Copies bytes and messages between two udx streams, where side 1 - i is always the partner of
 * side i. Bytes that may not be written yet are held, and reading from that end stops until an
 * acknowledgement, a drain or a tick pumps them on; messages are never held. Both directions draw
 * on one splice budget and on the budget shared with other splices. Closing destroys the streams,
 * and the splice counts as closed only when each initialised stream has been finalized.
 */
#include "relay/relay_splice.h"

#include <algorithm>

#include "common/log.h"

namespace corvane {

const char* to_string(SpliceState s) {
  switch (s) {
    case SpliceState::kWaiting:
      return "waiting";
    case SpliceState::kActive:
      return "active";
    case SpliceState::kClosing:
      return "closing";
    case SpliceState::kClosed:
      return "closed";
  }
  return "unknown";
}

// With the default limits the splice's bucket holds 8388608 * 250 / 1000 = 2097152 bytes.
RelaySplice::RelaySplice(const Key32& target, const RelayLimits& limits, TokenBucket* shared, uint64_t now)
    : target_(target),
      limits_(limits),
      budget_(limits.splice_bytes_per_second, limits.splice_bytes_per_second * limits.burst_ms / 1000, now),
      shared_(shared),
      last_active_(now) {}

// Streams still open here are detached without further callbacks (the owner is going away).
RelaySplice::~RelaySplice() = default;

int RelaySplice::_init_side(int i, udx::Instance& instance, const SpliceEnd& end) {
  Side& s = sides_[i];
  s.end = end;
  s.stream = std::make_unique<udx::Stream>();
  // The callbacks capture `this`, so the splice must stay at its address while its streams live.
  const int r = s.stream->init(
      instance, end.relay_stream_id, [this, i](udx::Stream&, udx::CloseStatus st) { _on_close(i, st); },
      [this, i](udx::Stream&) { _on_finalize(i); });
  if (r != 0) {
    s.stream.reset();
    return r;
  }
  s.initialised = true;
  s.stream->set_keepalive(limits_.keepalive_ms);
  return 0;
}

int RelaySplice::open_first(udx::Instance& instance, const SpliceEnd& end) {
  const int r = _init_side(0, instance, end);
  // No stream exists after a failed first init, so close() goes straight to kClosed and the owner
  // can free the splice.
  if (r != 0) close("stream id taken");
  return r;
}

int RelaySplice::start(udx::Socket& socket, const SpliceEnd& second, uint64_t now) {
  if (state_ != SpliceState::kWaiting || !sides_[0].initialised) return -EINVAL;
  int r = _init_side(1, *socket.instance(), second);
  for (int i = 0; r == 0 && i < 2; ++i)
    r = sides_[i].stream->connect(socket, sides_[i].end.stream_id, sides_[i].end.address);
  // Whichever step failed, close() destroys just the sides that were initialised.
  if (r != 0) {
    close("stream set-up failed");
    return r;
  }
  // Set before reading starts: in any other state _allowance gives 0 and _on_message discards what
  // it gets.
  state_ = SpliceState::kActive;
  last_active_ = now;
  for (int i = 0; i < 2; ++i) {
    udx::Stream& s = *sides_[i].stream;
    s.recv_start([this, i](udx::Stream&, const uint8_t* d, size_t n) { _on_message(i, d, n); });
    s.set_drain_callback([this, i](udx::Stream&) { _on_drain(i); });
  }
  _update_reading(0);
  _update_reading(1);
  return 0;
}

// ---- forwarding ---------------------------------------------------------------------------------

// How much of `want` may be written to end `to` now: what the budgets and its forwarding window
// leave.
uint64_t RelaySplice::_allowance(int to, uint64_t want) const {
  const Side& dst = sides_[to];
  if (!_writable(to)) return 0;
  // _writable has ensured unacked < forward_window, so the subtraction cannot wrap. With a window
  // of 1048576, 1000000 unacked and 65536 wanted, 48576 remain; a budget of 30000 tokens lowers
  // that to 30000.
  uint64_t n = std::min<uint64_t>(want, limits_.forward_window - dst.unacked);
  // A negative token count is raised to 0 before the cast, which would otherwise make it a huge
  // allowance.
  if (!budget_.unlimited()) n = std::min<uint64_t>(n, static_cast<uint64_t>(std::max<int64_t>(budget_.tokens(), 0)));
  if (shared_ && !shared_->unlimited()) {
    n = std::min<uint64_t>(n, static_cast<uint64_t>(std::max<int64_t>(shared_->tokens(), 0)));
  }
  return n;
}

void RelaySplice::_spend(size_t len) {
  budget_.spend(len);
  if (shared_) shared_->spend(len);
}

bool RelaySplice::_writable(int to) const {
  const Side& dst = sides_[to];
  return state_ == SpliceState::kActive && !dst.closed && !dst.write_blocked && dst.unacked < limits_.forward_window;
}

void RelaySplice::_update_reading(int from) {
  Side& src = sides_[from];
  // Asks for a single byte: reading goes on while anything at all could be passed. Held bytes stop
  // it, which keeps the backlog from growing.
  const bool want = !src.closed && src.held.empty() && _allowance(1 - from, 1) > 0;
  if (want == src.reading || !src.stream) return;
  src.reading = want;
  if (want) {
    src.stream->read_start([this, from](udx::Stream&, const uint8_t* d, size_t n) { _on_read(from, d, n); });
  } else {
    src.stream->read_stop();
    ++stats_.pauses;
  }
}

void RelaySplice::_write_on(int from, const uint8_t* data, size_t len) {
  const int to = 1 - from;
  Side& dst = sides_[to];
  stats_.bytes[from] += len;
  _spend(len);
  // write() takes over a vector, while `data` belongs to the caller; the copy also gives the
  // tamper hook bytes it may change.
  std::vector<uint8_t> copy(data, data + len);
  if (tamper_) tamper_(from, copy.data(), copy.size());
  dst.unacked += len;
  const int r = dst.stream->write(std::move(copy), [this, to, len](int) { _on_acked(to, len); });
  // A 0 stops further writes to this end until _on_drain. These bytes still count as written, so
  // the caller does not hold them again.
  if (r == 0) dst.write_blocked = true;
  if (r < 0) dst.unacked -= len;  // the end is closing; its close callback ends the splice
}

void RelaySplice::_on_read(int from, const uint8_t* data, size_t len) {
  if (state_ != SpliceState::kActive || len == 0) return;
  active_since_tick_ = true;
  Side& src = sides_[from];
  // While older bytes are held, new ones queue behind them to keep the order. Otherwise, for 1200
  // bytes and an allowance of 500, 500 are written and 700 held.
  const uint64_t now_ok = src.held.empty() ? _allowance(1 - from, len) : 0;
  if (now_ok > 0) _write_on(from, data, now_ok);
  if (now_ok < len) src.held.insert(src.held.end(), data + now_ok, data + len);
  _update_reading(from);
}

// Writes on what was held back, as far as the budget and the far end's window let it.
void RelaySplice::_pump(int from) {
  Side& src = sides_[from];
  while (src.held_from < src.held.size()) {
    const uint64_t n = _allowance(1 - from, src.held.size() - src.held_from);
    if (n == 0) break;
    _write_on(from, src.held.data() + src.held_from, n);
    // Advancing an offset avoids shifting the rest of the buffer after each partial write; the
    // memory is released once all is written.
    src.held_from += n;
  }
  if (src.held_from == src.held.size()) {
    src.held.clear();
    src.held.shrink_to_fit();
    src.held_from = 0;
  }
  // Runs even when nothing was held, since a refilled budget or an opened window may let reading
  // resume.
  _update_reading(from);
}

void RelaySplice::_on_message(int from, const uint8_t* data, size_t len) {
  if (state_ != SpliceState::kActive) return;
  active_since_tick_ = true;
  // A message goes whole or is dropped. Both budgets are tested before either is charged, so a
  // dropped one costs nothing.
  if (!budget_.covers(len) || (shared_ && !shared_->covers(len))) {
    ++stats_.messages_dropped;
    return;
  }
  _spend(len);
  ++stats_.messages[from];
  if (!tamper_) {
    sides_[1 - from].stream->send(data, len);
    return;
  }
  std::vector<uint8_t> copy(data, data + len);
  tamper_(from, copy.data(), copy.size());
  sides_[1 - from].stream->send(copy.data(), copy.size());
}

void RelaySplice::_on_acked(int to, size_t len) {
  Side& s = sides_[to];
  // Capped so that the unsigned count cannot wrap below 0.
  s.unacked -= std::min<uint64_t>(len, s.unacked);
  // Room at end `to` helps the bytes that come from the other end, hence 1 - to.
  _pump(1 - to);
}

void RelaySplice::_on_drain(int to) {
  sides_[to].write_blocked = false;
  _pump(1 - to);
}

// ---- closing ------------------------------------------------------------------------------------

void RelaySplice::_end(const char* why) {
  // Both streams' close callbacks and close() come through here; the state check lets on_ended run
  // once, and the state changes before that call.
  if (state_ != SpliceState::kWaiting && state_ != SpliceState::kActive) return;
  state_ = SpliceState::kClosing;
  CVP_LOG("[RelayService] splice %s closing: %s (forwarded %llu + %llu bytes)\n", key_short(target_).c_str(), why,
          static_cast<unsigned long long>(stats_.bytes[0]), static_cast<unsigned long long>(stats_.bytes[1]));
  if (on_ended) on_ended(*this, why);
}

void RelaySplice::_on_close(int i, udx::CloseStatus status) {
  Side& s = sides_[i];
  s.closed = true;
  s.reading = false;
  _end(status == udx::CloseStatus::kTimeout ? "an end timed out" : "an end closed");
  Side& other = sides_[1 - i];
  // One end closing takes the other down. The second callback finds this side already closed and
  // stops there.
  if (other.initialised && !other.closed) other.stream->destroy();
}

void RelaySplice::_on_finalize(int i) {
  sides_[i].finalized = true;
  // A side that was never initialised is skipped, so a splice that only waited can finish with its
  // one stream.
  for (const Side& s : sides_) {
    if (s.initialised && !s.finalized) return;
  }
  state_ = SpliceState::kClosed;
}

void RelaySplice::close(const char* why) {
  _end(why);
  bool open = false;
  for (Side& s : sides_) {
    if (!s.initialised || s.finalized) continue;
    open = true;
    // A side that is closed but not finalized still counts as open, but is not destroyed twice.
    if (!s.closed) s.stream->destroy();
  }
  if (!open) state_ = SpliceState::kClosed;
}

void RelaySplice::tick(uint64_t now) {
  budget_.refill(now);
  // The data callbacks get no time, so they set a flag and the next tick stamps it. With the
  // default limit, a splice last stamped at 1000 closes at the first tick from 301000 on.
  if (active_since_tick_) {
    last_active_ = now;
    active_since_tick_ = false;
  }
  if (state_ != SpliceState::kActive) return;
  if (now >= last_active_ + limits_.splice_idle_ms) {
    close("idle");
    return;
  }
  // Budget gained from the refill triggers no callback, so both directions are pumped here.
  _pump(0);
  _pump(1);
}

}  // namespace corvane
