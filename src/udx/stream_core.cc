#include "udx/stream_core.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace corvane::udx {

namespace {

// Our tuning: the smallest reordering allowance before a packet sent earlier than one that arrived
// counts as lost, and how much sending credit pacing lets build up (one timer tick).
constexpr uint64_t kMinReorderUs = 1000;
// Tail-loss probes: this many probe time-outs (each one packet, window untouched) come before a
// full retransmission time-out collapses the window.
constexpr uint32_t kMaxProbes = 2;
constexpr uint64_t kMinProbeUs = 10000;
constexpr uint32_t kMaxReorderShift = 4;
constexpr uint64_t kPacingBurstUs = 1000;

bool seq_lt(uint32_t a, uint32_t b) { return int32_t(a - b) < 0; }
bool seq_gt(uint32_t a, uint32_t b) { return int32_t(a - b) > 0; }
uint32_t ms_up(uint64_t us) { return uint32_t(std::min<uint64_t>((us + 999) / 1000, UINT32_MAX)); }

}  // namespace

const char* to_string(CloseStatus s) {
  switch (s) {
    case CloseStatus::kNormal:
      return "normal";
    case CloseStatus::kTimeout:
      return "timeout";
    case CloseStatus::kReset:
      return "reset";
  }
  return "unknown";
}

const char* to_string(CoreState s) {
  switch (s) {
    case CoreState::kIdle:
      return "idle";
    case CoreState::kConnected:
      return "connected";
    case CoreState::kDestroying:
      return "destroying";
    case CoreState::kClosed:
      return "closed";
  }
  return "unknown";
}

StreamCore::StreamCore(uint32_t local_id, CongestionAlgorithm algorithm)
    : local_id_(local_id), cc_(uint32_t(kMaxPayload), algorithm), cc_before_loss_(cc_) {}

StreamCore::~StreamCore() = default;

void StreamCore::connect(uint32_t remote_id, uint64_t now_us) {
  if (state_ != CoreState::kIdle) return;
  remote_id_ = remote_id;
  state_ = CoreState::kConnected;
  last_send_us_ = now_us;
  last_recv_us_ = now_us;
  if (!sent_) sent_.reset(new SentPacket[kMaxInflightPackets]);
}

void StreamCore::set_reading(bool reading) {
  reading_ = reading;
  if (!reading || pending_read_.empty()) return;
  std::vector<uint8_t> held;
  held.swap(pending_read_);
  ack_due_ = true;  // the window just opened
  if (cb_.on_read) cb_.on_read(held.data(), held.size());
}

uint32_t StreamCore::advertised_window() const {
  uint64_t used = reorder_.bytes() + pending_read_.size();
  return used >= kRecvWindowBytes ? 0 : uint32_t(kRecvWindowBytes - used);
}

int StreamCore::write(std::vector<uint8_t> data, SendBuffer::Done done) {
  if (!is_open()) return -EPIPE;
  if (data.empty()) return -EINVAL;
  sendbuf_.push(std::move(data), std::move(done));
  if (sendbuf_.unacked_bytes() >= kSendBufferBytes) {
    drain_wanted_ = true;
    return 0;
  }
  return 1;
}

PacketHeader StreamCore::_header(uint8_t type) const {
  PacketHeader h;
  h.type = type;
  h.stream_id = remote_id_;
  h.window = advertised_window();
  h.seq = snd_nxt_;
  h.ack = rcv_nxt_;
  return h;
}

int StreamCore::make_message(const uint8_t* payload, size_t len, uint8_t* out, uint64_t now_us) {
  if (len > kMaxPayload) return -EMSGSIZE;
  if (state_ == CoreState::kIdle) return -ENOTCONN;
  if (state_ != CoreState::kConnected) return -EPIPE;
  encode_header(_header(kMessage), out);
  if (len) std::memcpy(out + kHeaderSize, payload, len);
  if (reorder_.count() == 0 && !dsack_due_) ack_due_ = false;
  last_send_us_ = now_us;
  counters_.packets_sent++;
  return int(kHeaderSize + len);
}

void StreamCore::destroy() {
  if (state_ == CoreState::kIdle) {
    _close(CloseStatus::kNormal);
    return;
  }
  if (state_ != CoreState::kConnected) return;
  state_ = CoreState::kDestroying;
  destroy_pending_ = true;
}

void StreamCore::_close(CloseStatus status) {
  if (state_ == CoreState::kClosed) return;
  state_ = CoreState::kClosed;
  close_status_ = status;
  sendbuf_.cancel_all(-ECANCELED);
  if (cb_.on_close) cb_.on_close(status);
}

// ---- receiving ----

void StreamCore::on_datagram(const uint8_t* data, size_t len, uint64_t now_us) {
  if (state_ != CoreState::kConnected) return;
  PacketView v;
  if (decode_packet(data, len, &v) != DecodeError::kOk) return;
  counters_.packets_received++;
  if (!_plausible(v)) {
    counters_.packets_implausible++;
    return;
  }
  last_recv_us_ = now_us;
  const uint8_t type = v.header.type;
  if (type & kDestroy) {
    _close(CloseStatus::kReset);
    return;
  }
  _on_ack(v, now_us);
  if (state_ != CoreState::kConnected) return;
  _note_alive(now_us);
  if ((type & kData) && v.payload_len && v.payload_len <= kMaxPayload) {
    _on_data(v.header.seq, v.payload, v.payload_len);
  } else if (type & kMessage) {
    if (cb_.on_message) cb_.on_message(v.payload, v.payload_len);
  }
  if (type & kHeartbeat) ack_due_ = true;
}

// Our peer never acknowledges what we did not send, nor anything older than the packets that can
// still be in flight; its SACK ranges lie in the same span, and its reset carries its next
// sequence number, which is within a window of the one we expect. A spoofer who knows the address
// and stream id but not the numbers almost never passes, so its packets can neither reset the
// stream nor make us believe data arrived that did not.
bool StreamCore::_plausible(const PacketView& v) const {
  const int64_t window = snd_nxt_ - snd_una_;
  const int64_t oldest = -int64_t(kMaxInflightPackets);
  auto in_span = [&](uint32_t seq) {
    const int64_t d = int32_t(seq - snd_una_);
    return d >= oldest && d <= window;
  };
  if (!in_span(v.header.ack)) return false;
  for (size_t i = 0; i < v.sack_count; i++) {
    const SackRange r = v.sack_range(i);
    if (!in_span(r.start) || !in_span(r.end) || !seq_lt(r.start, r.end)) return false;
  }
  if (v.header.type & kDestroy) {
    const int64_t d = int32_t(v.header.seq - rcv_nxt_);
    if (d < oldest || d > int64_t(kMaxInflightPackets)) return false;
  }
  return true;
}

void StreamCore::_note_alive(uint64_t now_us) {
  // Anything from the peer proves it alive; the clock restarts for what is still unanswered.
  awaiting_since_ = snd_una_ != snd_nxt_ ? now_us : kNever;
}

void StreamCore::_note_awaiting(uint64_t now_us) {
  if (awaiting_since_ == kNever) awaiting_since_ = now_us;
}

void StreamCore::_on_data(uint32_t seq, const uint8_t* data, size_t len) {
  ack_due_ = true;
  int32_t d = int32_t(seq - rcv_nxt_);
  if (d < 0 || (d > 0 && reorder_.has(seq))) {
    counters_.packets_duplicate++;
    if (d < 0) {
      // Tell the sender its retransmission was not needed: a range below the acknowledgement.
      dsack_due_ = true;
      dsack_seq_ = seq;
    }
    return;
  }
  // The next expected packet is always taken while reading: it frees space instead of using it.
  bool fits = reorder_.bytes() + pending_read_.size() + len <= kRecvWindowBytes || (d == 0 && reading_);
  if (uint32_t(d) >= ReorderBuffer::kSlots || !fits) {
    counters_.packets_dropped++;
    return;
  }
  if (d > 0) {
    bool first = reorder_.count() == 0;
    if (reorder_.store(seq, data, len) && (first || seq_gt(seq, rcv_highest_))) rcv_highest_ = seq;
    return;
  }
  rcv_nxt_++;
  _deliver(data, len);
  while (state_ == CoreState::kConnected && reorder_.count() && reorder_.has(rcv_nxt_)) {
    uint32_t s = rcv_nxt_++;
    size_t n;
    const uint8_t* b = reorder_.peek(s, &n);
    _deliver(b, n);
    reorder_.take_done(s);
  }
}

void StreamCore::_deliver(const uint8_t* data, size_t len) {
  counters_.bytes_received += len;
  if (reading_ && cb_.on_read) {
    cb_.on_read(data, len);
  } else {
    pending_read_.insert(pending_read_.end(), data, data + len);
  }
}

// ---- acknowledgements and loss ----

void StreamCore::_on_ack(const PacketView& v, uint64_t now_us) {
  // Distances from snd_una_, so that no value, however far off, can run a loop past the window.
  const int64_t ack_d = int32_t(v.header.ack - snd_una_);
  if (ack_d > int64_t(snd_nxt_ - snd_una_)) return;  // acknowledges what we never sent
  const uint64_t inflight_before = bytes_in_flight_;
  const uint64_t delivered_before = counters_.bytes_acked;
  Newest newest;
  _take_cumulative(ack_d, now_us, &newest);
  if (ack_d >= 0) peer_window_ = v.header.window;
  _take_sacks(v, now_us, &newest);
  if (newest.xmit_us && !newest.retransmitted) rtt_.on_sample(now_us - newest.xmit_us);
  const uint64_t acked_bytes = counters_.bytes_acked - delivered_before;
  if (acked_bytes) {
    probes_ = 0;
    cc_.on_ack(acked_bytes, now_us, rtt_.srtt_us(), inflight_before * 2 >= cc_.cwnd());
  }
  if (peer_window_ > 0) probe_deadline_ = kNever;
  if (ack_d > 0) {
    probes_ = 0;
    rto_deadline_ = snd_una_ == snd_nxt_ ? kNever : now_us + _timeout_us();
    sendbuf_.release_to(snd_una_ == snd_nxt_ ? send_offset_ : _sent(snd_una_).offset);
    if (state_ != CoreState::kConnected) return;  // a completion destroyed the stream
  }
  _detect_losses(now_us);
  _maybe_drain();
}

void StreamCore::_take_cumulative(int64_t ack_d, uint64_t now_us, Newest* newest) {
  for (int64_t d = 0; d < ack_d; d++) {
    SentPacket& p = _sent(snd_una_ + uint32_t(d));
    if (p.flags & kSacked) {
      sacked_bytes_ -= p.len;
    } else {
      _on_delivered(p, now_us, newest);
    }
  }
  if (ack_d > 0) snd_una_ += uint32_t(ack_d);
  if (sacked_any_ && !seq_gt(highest_sacked_, snd_una_)) sacked_any_ = false;
}

void StreamCore::_take_sacks(const PacketView& v, uint64_t now_us, Newest* newest) {
  // Ranges are taken in ascending order without overlap, so a datagram costs at most one pass
  // over the packets in flight whatever it claims.
  const int64_t window = snd_nxt_ - snd_una_;
  int64_t floor = 0;
  for (size_t i = 0; i < v.sack_count; i++) {
    SackRange r = v.sack_range(i);
    int64_t start_d = int32_t(r.start - snd_una_), end_d = int32_t(r.end - snd_una_);
    if (end_d <= 0 && start_d < end_d) {
      if (i == 0) _on_spurious();  // a duplicate report
      continue;
    }
    start_d = std::max(start_d, floor);
    end_d = std::min(end_d, window);
    for (int64_t d = start_d; d < end_d; d++) {
      const uint32_t seq = snd_una_ + uint32_t(d);
      SentPacket& p = _sent(seq);
      if (p.flags & kSacked) continue;
      p.flags |= kSacked;
      sacked_bytes_ += p.len;
      _on_delivered(p, now_us, newest);
      if (!sacked_any_ || seq_gt(seq, highest_sacked_)) highest_sacked_ = seq;
      sacked_any_ = true;
    }
    floor = std::max(floor, end_d);
  }
}

void StreamCore::_on_delivered(SentPacket& p, uint64_t now_us, Newest* newest) {
  if (!(p.flags & kLost)) bytes_in_flight_ -= p.len;
  p.flags &= uint8_t(~kLost);
  counters_.bytes_acked += p.len;
  bool retransmitted = p.flags & kRetransmitted;
  // Karn: the round trip is measured only when the newest packet acknowledged was sent once.
  if (p.xmit_us >= newest->xmit_us) {
    newest->xmit_us = p.xmit_us;
    newest->retransmitted = retransmitted;
  }
  // An acknowledgement sooner than the path allows after a retransmission was for the original.
  bool ambiguous = retransmitted && rtt_.has_sample() && now_us - p.xmit_us < rtt_.min_rtt_us();
  if (ambiguous) {
    // The path reorders: rely on time rather than packet counts, and wait a little longer.
    reordering_seen_ = true;
    if (reorder_shift_ < kMaxReorderShift) reorder_shift_++;
  }
  if (!ambiguous && (!rack_valid_ || p.xmit_us >= rack_xmit_us_)) {
    rack_valid_ = true;
    rack_xmit_us_ = p.xmit_us;
    rack_rtt_us_ = now_us - p.xmit_us;
  }
}

void StreamCore::_on_spurious() {
  // The path reorders: rely on time rather than packet counts, and wait longer before calling a
  // packet lost. When every retransmission of the episode proves needless, undo its reduction.
  counters_.packets_spurious++;
  reordering_seen_ = true;
  if (reorder_shift_ < kMaxReorderShift) reorder_shift_++;
  if (episode_retransmits_ && ++episode_spurious_ >= episode_retransmits_) {
    cc_ = cc_before_loss_;
    episode_retransmits_ = 0;
  }
}

void StreamCore::_detect_losses(uint64_t now_us) {
  loss_deadline_ = kNever;
  if (!rack_valid_ && !sacked_any_) return;
  // The allowance grows each time a retransmission proves spurious, up to one minimum round trip.
  const uint64_t reorder = std::max(rtt_.min_rtt_us() / 4, kMinReorderUs) << reorder_shift_;
  for (uint32_t seq = snd_una_; seq_lt(seq, snd_nxt_); seq++) {
    SentPacket& p = _sent(seq);
    if (p.flags & (kSacked | kLost)) continue;
    const bool retransmitted = p.flags & kRetransmitted;
    if (!retransmitted && !reordering_seen_ && sacked_any_ && seq_lt(seq, highest_sacked_) &&
        highest_sacked_ - seq >= kDupThreshold) {
      _mark_lost(seq, p, now_us);
      continue;
    }
    if (!rack_valid_ || p.xmit_us > rack_xmit_us_) {
      if (!retransmitted) break;  // first transmissions go out in sequence order
      continue;
    }
    uint64_t when = p.xmit_us + rack_rtt_us_ + reorder;
    if (when <= now_us) {
      _mark_lost(seq, p, now_us);
    } else {
      loss_deadline_ = std::min(loss_deadline_, when);
    }
  }
}

void StreamCore::_mark_lost(uint32_t seq, SentPacket& p, uint64_t now_us) {
  p.flags |= kLost;
  bytes_in_flight_ -= p.len;
  lost_.push_back(seq);
  // One window reduction per episode: only a packet sent after the last reduction starts another.
  if (p.xmit_us > recovery_start_us_) {
    cc_before_loss_ = cc_;
    episode_retransmits_ = 0;
    episode_spurious_ = 0;
    cc_.on_loss(now_us);
    recovery_start_us_ = now_us;
    probe_budget_ = 1;  // the first retransmission of an episode goes out at once
  }
}

uint64_t StreamCore::_timeout_us() const {
  if (probes_ >= kMaxProbes || !rtt_.has_sample()) return rtt_.rto_us();
  uint64_t pto = rtt_.srtt_us() + std::max<uint64_t>(4 * rtt_.rttvar_us(), 1000) + 1000;
  return std::min(std::max(pto, kMinProbeUs) << probes_, rtt_.rto_us());
}

void StreamCore::_on_rto(uint64_t now_us) {
  if (snd_una_ == snd_nxt_) {
    rto_deadline_ = kNever;
    return;
  }
  if (probes_ < kMaxProbes) {
    _probe(now_us);
    return;
  }
  rtt_.backoff();
  counters_.timeouts++;
  cc_.on_timeout(now_us);
  recovery_start_us_ = now_us;
  for (uint32_t seq = snd_una_; seq_lt(seq, snd_nxt_); seq++) {
    SentPacket& p = _sent(seq);
    if (p.flags & (kSacked | kLost)) continue;
    p.flags |= kLost;
    bytes_in_flight_ -= p.len;
    lost_.push_back(seq);
  }
  rto_deadline_ = now_us + rtt_.rto_us();
  next_send_us_ = now_us;
}

void StreamCore::_probe(uint64_t now_us) {
  // Resend the oldest unacknowledged packet outside the window; its acknowledgement (with SACK)
  // lets the loss detection find the rest without a window collapse.
  probes_++;
  counters_.probes++;
  for (uint32_t seq = snd_una_; seq_lt(seq, snd_nxt_); seq++) {
    SentPacket& p = _sent(seq);
    if (p.flags & kSacked) continue;
    if (!(p.flags & kLost)) {
      p.flags |= kLost;
      bytes_in_flight_ -= p.len;
    }
    lost_.push_front(seq);
    break;
  }
  probe_budget_ = 1;
  rto_deadline_ = now_us + _timeout_us();
}

void StreamCore::_maybe_drain() {
  if (!drain_wanted_ || sendbuf_.unacked_bytes() >= kSendBufferBytes / 2) return;
  drain_wanted_ = false;
  if (cb_.on_drain) cb_.on_drain();
}

// ---- sending ----

StreamCore::SendGate StreamCore::_gate(uint64_t now_us, size_t len) const {
  if (probe_budget_) return SendGate::kOpen;
  if (bytes_in_flight_ > 0 && bytes_in_flight_ + len > cc_.cwnd()) return SendGate::kCwnd;
  if (next_send_us_ > now_us) return SendGate::kPacing;
  return SendGate::kOpen;
}

size_t StreamCore::next_packet(uint8_t* out, uint64_t now_us) {
  if (state_ == CoreState::kDestroying && destroy_pending_) {
    destroy_pending_ = false;
    encode_header(_header(kDestroy), out);
    counters_.packets_sent++;
    _close(CloseStatus::kNormal);
    return kHeaderSize;
  }
  if (state_ != CoreState::kConnected) return 0;
  size_t n = _next_data_packet(out, now_us);
  if (n) return n;
  if (ack_due_) return _build_ack(out);
  if (heartbeat_due_) {
    heartbeat_due_ = false;
    encode_header(_header(kHeartbeat), out);
    if (reorder_.count() == 0 && !dsack_due_) ack_due_ = false;
    _note_awaiting(now_us);
    last_send_us_ = now_us;
    counters_.packets_sent++;
    return kHeaderSize;
  }
  return 0;
}

size_t StreamCore::_next_data_packet(uint8_t* out, uint64_t now_us) {
  pacing_wait_us_ = kNever;
  while (!lost_.empty()) {
    uint32_t seq = lost_.front();
    SentPacket& p = _sent(seq);
    if (seq_lt(seq, snd_una_) || !(p.flags & kLost)) {
      lost_.pop_front();
      continue;
    }
    SendGate g = _gate(now_us, p.len);
    if (g == SendGate::kPacing) pacing_wait_us_ = next_send_us_;
    if (g != SendGate::kOpen) return 0;
    lost_.pop_front();
    p.flags = uint8_t((p.flags & ~kLost) | kRetransmitted);
    if (p.xmits < 255) p.xmits++;
    counters_.packets_retransmitted++;
    episode_retransmits_++;
    return _send_data(out, seq, p, now_us);
  }
  uint64_t avail = sendbuf_.end() - send_offset_;
  if (avail == 0 || snd_nxt_ - snd_una_ >= kMaxInflightPackets) return 0;
  // The peer holds what it has acknowledged selectively plus its free window beyond the first
  // missing byte; nothing may go past that edge, whatever is believed lost.
  uint64_t una_offset = snd_una_ == snd_nxt_ ? send_offset_ : _sent(snd_una_).offset;
  uint64_t edge = una_offset + peer_window_ + sacked_bytes_;
  if (send_offset_ >= edge) {
    // Zero window: probe with heartbeats until the peer reports room.
    if (bytes_in_flight_ == 0 && probe_deadline_ == kNever) probe_deadline_ = now_us + rtt_.rto_us();
    return 0;
  }
  size_t len = size_t(std::min<uint64_t>({avail, kMaxPayload, edge - send_offset_}));
  SendGate g = _gate(now_us, len);
  if (g == SendGate::kPacing) pacing_wait_us_ = next_send_us_;
  if (g != SendGate::kOpen) return 0;
  uint32_t seq = snd_nxt_++;
  SentPacket& p = _sent(seq);
  p = SentPacket{send_offset_, now_us, uint16_t(len), 0, 1};
  send_offset_ += len;
  return _send_data(out, seq, p, now_us);
}

size_t StreamCore::_send_data(uint8_t* out, uint32_t seq, SentPacket& p, uint64_t now_us) {
  if (probe_budget_) probe_budget_--;
  heartbeat_due_ = false;  // data asks for an answer as well
  p.xmit_us = now_us;
  bytes_in_flight_ += p.len;
  PacketHeader h = _header(kData);
  h.seq = seq;
  encode_header(h, out);
  sendbuf_.copy(p.offset, p.len, out + kHeaderSize);
  if (reorder_.count() == 0 && !dsack_due_) ack_due_ = false;
  size_t n = kHeaderSize + p.len;
  last_send_us_ = now_us;
  counters_.packets_sent++;
  _note_awaiting(now_us);
  // Probes count from the last packet sent; the full time-out from the last acknowledgement.
  if (probes_ < kMaxProbes || rto_deadline_ == kNever) rto_deadline_ = now_us + _timeout_us();
  uint64_t rate = cc_.pacing_rate(rtt_.srtt_us());
  if (rate) {
    uint64_t floor = now_us > kPacingBurstUs ? now_us - kPacingBurstUs : 0;
    next_send_us_ = std::max(next_send_us_, floor) + n * 1'000'000 / rate;
  }
  return n;
}

size_t StreamCore::_build_ack(uint8_t* out) {
  SackRange ranges[kMaxSackRanges];
  size_t n = 0;
  if (dsack_due_) {
    ranges[n++] = SackRange{dsack_seq_, dsack_seq_ + 1};
    dsack_due_ = false;
  }
  if (reorder_.count()) n += reorder_.sack_ranges(rcv_nxt_, rcv_highest_, ranges + n, kMaxSackRanges - n);
  PacketHeader h = _header(n ? kSack : 0);
  // The offset byte holds at most 31 ranges; with more, offset 0 says they fill the datagram.
  h.data_offset = n * kSackRangeSize <= 255 ? uint8_t(n * kSackRangeSize) : 0;
  encode_header(h, out);
  encode_sack(ranges, n, out + kHeaderSize);
  ack_due_ = false;
  counters_.packets_sent++;
  return kHeaderSize + n * kSackRangeSize;
}

// ---- timers ----

uint64_t StreamCore::next_deadline() const {
  if (state_ != CoreState::kConnected) return kNever;
  uint64_t d = std::min({rto_deadline_, loss_deadline_, probe_deadline_, pacing_wait_us_});
  if (awaiting_since_ != kNever) d = std::min(d, awaiting_since_ + kDeadPeerTimeoutUs);
  if (keepalive_us_ && !heartbeat_due_) d = std::min(d, _keepalive_deadline());
  return d;
}

uint64_t StreamCore::_keepalive_deadline() const {
  // After keepalive_us_ without sending, or without hearing from the peer while nothing else
  // waits for an answer: a stream that only sends messages (which nobody acknowledges) must still
  // find out that its peer is gone.
  uint64_t quiet_since = awaiting_since_ == kNever ? std::min(last_send_us_, last_recv_us_) : last_send_us_;
  return quiet_since + keepalive_us_;
}

void StreamCore::on_timer(uint64_t now_us) {
  if (state_ != CoreState::kConnected) return;
  if (awaiting_since_ != kNever && now_us >= awaiting_since_ + kDeadPeerTimeoutUs) {
    _close(CloseStatus::kTimeout);
    return;
  }
  if (now_us >= rto_deadline_) _on_rto(now_us);
  if (now_us >= loss_deadline_) _detect_losses(now_us);
  if (now_us >= pacing_wait_us_) pacing_wait_us_ = kNever;
  if (keepalive_us_ && !heartbeat_due_ && now_us >= _keepalive_deadline()) heartbeat_due_ = true;
  if (now_us >= probe_deadline_) {
    heartbeat_due_ = true;
    probe_deadline_ = now_us + rtt_.rto_us();
  }
}

std::string StreamCore::debug_string() const {
  char buf[320];
  std::snprintf(buf, sizeof buf,
                "%s una=%u nxt=%u inflight=%llu sacked=%llu lost=%zu send_off=%llu end=%llu peer_win=%u cwnd=%llu "
                "rto_at=%llu loss_at=%llu probe_at=%llu pace_at=%llu rcv_nxt=%u ooo=%zu",
                to_string(state_), snd_una_, snd_nxt_, (unsigned long long)bytes_in_flight_,
                (unsigned long long)sacked_bytes_, lost_.size(), (unsigned long long)send_offset_,
                (unsigned long long)sendbuf_.end(), peer_window_, (unsigned long long)cc_.cwnd(),
                (unsigned long long)rto_deadline_, (unsigned long long)loss_deadline_,
                (unsigned long long)probe_deadline_, (unsigned long long)pacing_wait_us_, rcv_nxt_, reorder_.count());
  return buf;
}

StreamStats StreamCore::stats() const {
  StreamStats s = counters_;
  s.srtt = ms_up(rtt_.srtt_us());
  s.rttvar = ms_up(rtt_.rttvar_us());
  s.rto = ms_up(rtt_.rto_us());
  s.min_rtt = ms_up(rtt_.min_rtt_us());
  s.srtt_us = rtt_.srtt_us();
  s.min_rtt_us = rtt_.min_rtt_us();
  s.cwnd = cc_.cwnd();
  s.bytes_in_flight = bytes_in_flight_;
  return s;
}

}  // namespace corvane::udx
