#pragma once

// StreamCore: the state machine of one reliable stream, without sockets or clocks. The owner feeds
// it received packets and the current time (microseconds, any monotonic origin), pulls the packets
// it wants sent with next_packet(), and calls on_timer() at next_deadline(). Deliveries (ordered
// bytes, messages, drain, close) come through the callbacks, from inside those calls.
//
// Sending: writes are kept in the caller's buffers and cut into packets of up to 1,260 payload
// bytes, one sequence number each. Losses are found from SACK ranges (three later packets
// acknowledged) and by time (a packet sent before one that arrived, older than one round trip
// plus a reordering allowance); when the acknowledgements stop, up to two tail-loss probes (one
// packet each, after srtt + 4 rttvar + 1 ms but at least 10 ms, doubling) come before the
// retransmission time-out of RFC 6298 with backoff (floor 200 ms, ceiling 2 s), which collapses
// the window to two packets. CUBIC (or NewReno) limits the bytes in flight and paces them at
// 1.25-2x cwnd/srtt; the peer's advertised window limits them too.
//
// Acknowledgements go out once per batch of received packets, with SACK ranges while there is a
// gap. A range that ends at or below the acknowledgement reports a duplicate that arrived (a
// needless retransmission): the sender then stops counting packets for loss, widens the
// reordering allowance and, when every retransmission of a loss episode was needless, undoes the
// episode's window reduction.
//
// Dead peers: once something waits for an answer (unacknowledged data, or a keepalive HEARTBEAT)
// and nothing at all arrives from the peer for kDeadPeerTimeoutUs (20 s), the stream closes with
// CloseStatus::kTimeout. The keepalive HEARTBEAT (after K without sending, or without hearing
// from the peer) asks for an answer, so a stream with keepalive K that is idle or only sends
// messages notices a vanished peer within K + 20 s; with data in flight, within 20 s of the first
// unanswered packet.
//
// Re-entrancy: a callback may call any method of the core, including destroy(); the core checks
// its state after every callback and stops processing once it has closed.

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "udx/congestion.h"
#include "udx/packet.h"
#include "udx/reorder_buffer.h"
#include "udx/rtt.h"
#include "udx/send_buffer.h"

namespace corvane::udx {

inline constexpr uint64_t kNever = UINT64_MAX;

// Our tuning constants.
inline constexpr uint64_t kDeadPeerTimeoutUs = 20'000'000;
inline constexpr uint64_t kSendBufferBytes = 8 << 20;  // write() answers 0 at or above this
inline constexpr uint64_t kRecvWindowBytes = 4 << 20;  // advertised when nothing is buffered
inline constexpr uint32_t kMaxInflightPackets = 8192;
inline constexpr size_t kMaxSackRanges = (kMaxDatagram - kHeaderSize) / kSackRangeSize;
inline constexpr uint32_t kDupThreshold = 3;

enum class CloseStatus : int { kNormal = 0, kTimeout = -ETIMEDOUT, kReset = -ECONNRESET };
const char* to_string(CloseStatus s);

enum class CoreState { kIdle, kConnected, kDestroying, kClosed };
const char* to_string(CoreState s);

// Per-stream figures for status queries; the millisecond fields are rounded up so that a live
// sub-millisecond path never reads as 0 once measured.
struct StreamStats {
  uint32_t srtt = 0;     // ms
  uint32_t rttvar = 0;   // ms
  uint32_t rto = 0;      // ms
  uint32_t min_rtt = 0;  // ms
  uint64_t srtt_us = 0;
  uint64_t min_rtt_us = 0;
  uint64_t cwnd = 0;
  uint64_t bytes_in_flight = 0;
  uint64_t packets_sent = 0;
  uint64_t packets_retransmitted = 0;
  uint64_t probes = 0;    // tail-loss probe time-outs
  uint64_t timeouts = 0;  // retransmission time-outs (window collapsed)
  uint64_t packets_received = 0;
  uint64_t packets_duplicate = 0;    // data already held or delivered
  uint64_t packets_dropped = 0;      // data beyond the receive window
  uint64_t packets_spurious = 0;     // retransmissions the peer reported as duplicates
  uint64_t packets_implausible = 0;  // numbers that cannot come from the peer (spoofed): dropped
  uint64_t bytes_acked = 0;
  uint64_t bytes_received = 0;
};

class StreamCore {
 public:
  using DataCallback = std::function<void(const uint8_t* data, size_t len)>;
  struct Callbacks {
    DataCallback on_read;     // ordered bytes
    DataCallback on_message;  // one whole MESSAGE payload
    std::function<void()> on_drain;
    std::function<void(CloseStatus)> on_close;
  };

  explicit StreamCore(uint32_t local_id, CongestionAlgorithm algorithm = CongestionAlgorithm::kCubic);
  ~StreamCore();
  StreamCore(const StreamCore&) = delete;
  StreamCore& operator=(const StreamCore&) = delete;

  void set_callbacks(Callbacks cb) { cb_ = std::move(cb); }
  void connect(uint32_t remote_id, uint64_t now_us);
  // 0 turns keepalive off.
  void set_keepalive_us(uint64_t us) { keepalive_us_ = us; }
  // Until reading starts, ordered bytes are held (they count against the advertised window).
  void set_reading(bool reading);

  // >0 accepted; 0 accepted but the send buffer is now full (on_drain follows when it empties
  // below half); negative errno: -EPIPE closed, -EINVAL empty.
  int write(std::vector<uint8_t> data, SendBuffer::Done done);
  // Builds one MESSAGE datagram into out (kMaxDatagram bytes). Returns its length, or -EMSGSIZE
  // (payload above kMaxPayload), -ENOTCONN (not connected), -EPIPE (closed).
  int make_message(const uint8_t* payload, size_t len, uint8_t* out, uint64_t now_us);
  // Queues a DESTROY; once next_packet() has produced it the core closes with kNormal. An
  // unconnected core closes at once.
  void destroy();

  // A datagram from the connected peer (routing and the source check are the caller's).
  void on_datagram(const uint8_t* data, size_t len, uint64_t now_us);
  // Writes the next packet to send into out (kMaxDatagram bytes); 0 when nothing is due now.
  size_t next_packet(uint8_t* out, uint64_t now_us);
  // Earliest time on_timer() has work, or kNever.
  uint64_t next_deadline() const;
  void on_timer(uint64_t now_us);

  CoreState state() const { return state_; }
  CloseStatus close_status() const { return close_status_; }
  bool is_open() const { return state_ == CoreState::kIdle || state_ == CoreState::kConnected; }
  uint32_t local_id() const { return local_id_; }
  uint32_t remote_id() const { return remote_id_; }
  StreamStats stats() const;
  uint64_t bytes_in_flight() const { return bytes_in_flight_; }
  uint64_t send_queue_bytes() const { return sendbuf_.unacked_bytes(); }
  uint32_t advertised_window() const;
  size_t pending_read_bytes() const { return pending_read_.size(); }
  // One line of internal state, for test failures and debugging.
  std::string debug_string() const;

 private:
  struct SentPacket {
    uint64_t offset = 0;   // stream offset of the payload
    uint64_t xmit_us = 0;  // last transmission
    uint16_t len = 0;
    uint8_t flags = 0;
    uint8_t xmits = 0;
  };
  enum : uint8_t { kSacked = 1, kLost = 2, kRetransmitted = 4 };

  SentPacket& _sent(uint32_t seq) { return sent_[seq & (kMaxInflightPackets - 1)]; }
  void _close(CloseStatus status);
  bool _plausible(const PacketView& v) const;
  void _note_alive(uint64_t now_us);
  void _note_awaiting(uint64_t now_us);
  void _on_ack(const PacketView& v, uint64_t now_us);
  struct Newest {
    uint64_t xmit_us = 0;
    bool retransmitted = false;
  };
  void _on_delivered(SentPacket& p, uint64_t now_us, Newest* newest);
  void _take_cumulative(int64_t ack_d, uint64_t now_us, Newest* newest);
  void _take_sacks(const PacketView& v, uint64_t now_us, Newest* newest);
  void _detect_losses(uint64_t now_us);
  void _on_spurious();
  void _mark_lost(uint32_t seq, SentPacket& p, uint64_t now_us);
  void _on_rto(uint64_t now_us);
  void _probe(uint64_t now_us);
  uint64_t _keepalive_deadline() const;
  uint64_t _timeout_us() const;
  void _on_data(uint32_t seq, const uint8_t* data, size_t len);
  void _deliver(const uint8_t* data, size_t len);
  void _maybe_drain();
  enum class SendGate { kOpen, kCwnd, kPacing };
  SendGate _gate(uint64_t now_us, size_t len) const;
  size_t _send_data(uint8_t* out, uint32_t seq, SentPacket& p, uint64_t now_us);
  size_t _build_ack(uint8_t* out);
  size_t _next_data_packet(uint8_t* out, uint64_t now_us);
  PacketHeader _header(uint8_t type) const;

  uint32_t local_id_;
  uint32_t remote_id_ = 0;
  CoreState state_ = CoreState::kIdle;
  CloseStatus close_status_ = CloseStatus::kNormal;
  Callbacks cb_;
  bool reading_ = false;
  uint64_t keepalive_us_ = 0;

  // Sending.
  SendBuffer sendbuf_;
  uint64_t send_offset_ = 0;  // next new byte to packetise
  std::unique_ptr<SentPacket[]> sent_;
  uint32_t snd_una_ = 0;
  uint32_t snd_nxt_ = 0;
  uint64_t bytes_in_flight_ = 0;
  uint64_t sacked_bytes_ = 0;  // selectively acknowledged, above snd_una_
  Ring<uint32_t> lost_;
  uint32_t peer_window_ = uint32_t(kRecvWindowBytes);
  bool drain_wanted_ = false;
  bool destroy_pending_ = false;
  RttEstimator rtt_;
  CongestionController cc_;
  CongestionController cc_before_loss_;
  uint32_t episode_retransmits_ = 0;
  uint32_t episode_spurious_ = 0;
  uint64_t next_send_us_ = 0;  // pacing
  uint64_t pacing_wait_us_ = kNever;
  uint64_t rto_deadline_ = kNever;
  uint64_t loss_deadline_ = kNever;
  uint64_t recovery_start_us_ = 0;
  uint64_t rack_xmit_us_ = 0;
  uint64_t rack_rtt_us_ = 0;
  bool rack_valid_ = false;
  uint32_t highest_sacked_ = 0;
  bool sacked_any_ = false;
  bool reordering_seen_ = false;
  uint32_t reorder_shift_ = 0;
  uint32_t probes_ = 0;        // probe time-outs since the last acknowledgement
  uint32_t probe_budget_ = 0;  // packets that may go out regardless of the window

  // Liveness and keepalive.
  uint64_t last_send_us_ = 0;
  uint64_t last_recv_us_ = 0;
  uint64_t awaiting_since_ = kNever;
  uint64_t probe_deadline_ = kNever;
  bool heartbeat_due_ = false;

  // Receiving.
  uint32_t rcv_nxt_ = 0;
  uint32_t rcv_highest_ = 0;
  ReorderBuffer reorder_;
  std::vector<uint8_t> pending_read_;
  bool ack_due_ = false;
  bool dsack_due_ = false;
  uint32_t dsack_seq_ = 0;

  StreamStats counters_;
};

}  // namespace corvane::udx
