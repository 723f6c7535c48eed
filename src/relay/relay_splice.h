#pragma once

// RelaySplice: the relay's two streams for one token, joined. Ordered bytes read from one end are
// written to the other as they come, and each MESSAGE is sent on as one message; the relay never
// looks inside them.
//
// Back-pressure, each way on its own: the splice stops reading an end while the other end's
// write reported a full window (until its drain callback) or while more than `forward_window`
// bytes written to the other end are unacknowledged, and whenever the splice's or the relay's
// byte budget (TokenBucket) is spent. A stream that is not read lets its receive buffer fill, so
// its window shrinks and the sending end slows down; nothing is dropped. A chunk read beyond the
// budget or the forwarding window (a stream hands over everything it buffered at once when
// reading resumes) is held and written on as they allow, so no more than the budget ever leaves
// and no more than the window waits for acknowledgement. Messages that find
// the budget short are dropped (they are unreliable anyway).
//
// Life: open_first() initialises the stream of the first end, unconnected, so early datagrams
// from that end are held; start() adds the second end, connects both and starts forwarding. When
// either stream closes (DESTROY from its end, time-out, idle, close()), the other is destroyed,
// so both ends see their stream close. done() once both streams are finalized; the owner frees
// the splice then, never from inside its callbacks.
//
// Time comes from tick(now): budgets refill and the idle time-out is checked there. Network
// thread only.

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "encoding/records.h"
#include "relay/relay_limits.h"
#include "relay/token_bucket.h"
#include "udx/udx.h"

namespace corvane {

enum class SpliceState { kWaiting, kActive, kClosing, kClosed };
const char* to_string(SpliceState s);

struct SpliceEnd {
  IPv4Address address;
  uint32_t stream_id = 0;        // the end's own stream id
  uint32_t relay_stream_id = 0;  // ours for it
};

struct SpliceStats {
  uint64_t bytes[2] = {0, 0};  // read from end 0 / end 1 and written on
  uint64_t messages[2] = {0, 0};
  uint64_t messages_dropped = 0;
  uint64_t pauses = 0;  // times an end's reading was stopped
};

class RelaySplice {
 public:
  // Tests only: sees (and may change) every chunk and message before it is sent on; `from` is the
  // end it came from (0 or 1).
  using Tamper = std::function<void(int from, uint8_t* data, size_t len)>;

  // Called once when the splice stops being waiting or active (both ends are being closed).
  std::function<void(RelaySplice& splice, const char* why)> on_ended;

  // `shared` is the relay's total budget (borrowed; may be null for none).
  RelaySplice(const Key32& target, const RelayLimits& limits, TokenBucket* shared, uint64_t now);
  ~RelaySplice();
  RelaySplice(const RelaySplice&) = delete;
  RelaySplice& operator=(const RelaySplice&) = delete;

  // 0 or the stream's negative errno.
  int open_first(udx::Instance& instance, const SpliceEnd& end);
  int start(udx::Socket& socket, const SpliceEnd& second, uint64_t now);
  // Destroys both streams; on_ended follows with `why` unless the splice had ended already.
  void close(const char* why);
  void tick(uint64_t now);

  void set_tamper_for_test(Tamper t) { tamper_ = std::move(t); }

  SpliceState state() const { return state_; }
  bool done() const { return state_ == SpliceState::kClosed; }
  const Key32& target() const { return target_; }
  const SpliceEnd& end(int i) const { return sides_[i].end; }
  const SpliceStats& stats() const { return stats_; }
  bool reading(int i) const { return sides_[i].reading; }
  size_t held(int i) const { return sides_[i].held.size() - sides_[i].held_from; }
  const TokenBucket& budget() const { return budget_; }
  udx::Stream* stream(int i) const { return sides_[i].stream.get(); }

 private:
  struct Side {
    std::unique_ptr<udx::Stream> stream;
    SpliceEnd end;
    bool initialised = false;
    bool closed = false;
    bool finalized = false;
    bool reading = false;
    bool write_blocked = false;  // a write to this end found its window full; waiting for drain
    uint64_t unacked = 0;        // bytes written to this end, not yet acknowledged
    std::vector<uint8_t> held;   // read from this end beyond the budget, not yet written on
    size_t held_from = 0;        // written on so far
  };

  int _init_side(int i, udx::Instance& instance, const SpliceEnd& end);
  void _on_read(int from, const uint8_t* data, size_t len);
  void _on_message(int from, const uint8_t* data, size_t len);
  void _on_acked(int to, size_t len);
  void _on_drain(int to);
  void _on_close(int i, udx::CloseStatus status);
  void _on_finalize(int i);
  void _update_reading(int from);
  void _pump(int from);
  bool _writable(int to) const;
  void _write_on(int from, const uint8_t* data, size_t len);
  uint64_t _allowance(int to, uint64_t want) const;
  void _spend(size_t len);
  void _end(const char* why);

  Key32 target_;
  RelayLimits limits_;
  TokenBucket budget_;
  TokenBucket* shared_;
  Side sides_[2];
  SpliceState state_ = SpliceState::kWaiting;
  uint64_t last_active_ = 0;
  bool active_since_tick_ = false;
  SpliceStats stats_;
  Tamper tamper_;
};

}  // namespace corvane
