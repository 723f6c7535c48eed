#pragma once

// A reliable stream over a Socket: ordered bytes (write/read) and unordered, unreliable messages
// (send/recv), identified on the wire by the receiver's 32-bit stream id.
//
// Life: init() on an Instance with a local id (unique on the instance) -> connect() to a socket,
// the remote id and the remote address -> close callback (status normal after destroy(), timeout
// for a dead peer, reset for a received DESTROY) -> finalize callback, after which the library never
// touches the object again and the owner may free it.
//
// Dead peers: once data or a keepalive heartbeat waits for an answer and nothing arrives from the
// peer for 20 s, the stream closes with CloseStatus::kTimeout (so an idle stream with keepalive K
// notices within K + 20 s).
//
// Early packets: the other side may start sending before this side connects. Up to
// kMaxHeldPackets datagrams (of at most 1,280 bytes) addressed to an initialised but unconnected
// stream are held (copied),
// and those that came on the socket and from the address given to connect() are delivered once
// connected; the rest are dropped.
//
// Only datagrams from the connected remote address reach the stream; others, spoofed DATA or
// DESTROY included, are dropped. See instance.h for the callback and memory rules.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "encoding/records.h"
#include "udx/instance.h"
#include "udx/stream_core.h"

namespace corvane::udx {

// Our tuning constant.
inline constexpr size_t kMaxHeldPackets = 64;
// The largest payload send() accepts: one datagram.
inline constexpr size_t kMaxMessageSize = kMaxPayload;

enum class StreamState { kUnused, kIdle, kConnected, kClosing, kClosed, kFinalized };
const char* to_string(StreamState s);

class Stream {
 public:
  using CloseCallback = std::function<void(Stream& stream, CloseStatus status)>;
  using FinalizeCallback = std::function<void(Stream& stream)>;
  using DataCallback = std::function<void(Stream& stream, const uint8_t* data, size_t len)>;
  // status 0 once every byte was acknowledged; -ECANCELED when the stream closed first.
  using WriteCallback = std::function<void(int status)>;
  using DrainCallback = std::function<void(Stream& stream)>;

  Stream();
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // 0, -EINVAL (already initialised) or -EADDRINUSE (the id is taken on this instance).
  int init(Instance& instance, uint32_t local_id, CloseCallback on_close, FinalizeCallback on_finalize = {});
  // 0, -EINVAL (not initialised, already connected, or a socket of another instance / not open).
  int connect(Socket& socket, uint32_t remote_id, const IPv4Address& remote);
  // A header-only HEARTBEAT after this long without sending anything; 0 = off.
  void set_keepalive(uint32_t ms);

  // Ordered bytes in chunks of any size. Bytes that arrive before reading starts are kept.
  void read_start(DataCallback cb);
  void read_stop();
  // Each MESSAGE payload whole; unordered and possibly lost.
  void recv_start(DataCallback cb);

  // Reliable, ordered; the buffer is kept until acknowledged. Returns >0 accepted, 0 accepted but
  // the send window is now full (the drain callback fires once it has room again), negative errno
  // (-EPIPE closed or closing, -EINVAL empty). Writes before connect() are sent once connected.
  int write(std::vector<uint8_t> data, WriteCallback done = {});
  int write(const uint8_t* data, size_t len, WriteCallback done = {});
  void set_drain_callback(DrainCallback cb) { drain_cb_ = std::move(cb); }

  // One MESSAGE datagram. 0 sent, -EMSGSIZE above kMaxMessageSize (the caller may fall back to
  // write), -ENOTCONN not connected, -EPIPE closed, -EAGAIN the socket queue is full (dropped).
  int send(const uint8_t* data, size_t len);

  // Sends DESTROY; the close callback (status normal) follows. 0 or -EINVAL if already closing.
  int destroy();

  StreamStats stats() const;
  StreamState state() const { return state_; }
  uint32_t local_id() const { return local_id_; }
  uint32_t remote_id() const { return core_ ? core_->remote_id() : 0; }
  const IPv4Address& remote_address() const { return remote_; }
  Socket* socket() const { return socket_; }

  void* user_data = nullptr;

 private:
  friend class Instance;
  friend class Socket;
  struct Held {
    Socket* socket = nullptr;
    IPv4Address from;
    std::vector<uint8_t> bytes;
  };
  struct TimerBox;

  static void _on_timer_cb(uv_timer_t* t);
  static void _on_timer_closed(uv_handle_t* h);
  void _on_timer();
  void _run_deferred(uint64_t now_us);
  void _defer();
  void _arm_timer(uint64_t now_us);
  void _kick();
  void _flush(uint64_t now_us);
  void _on_datagram(const uint8_t* data, size_t len, uint64_t now_us);
  void _hold(Socket* socket, const uint8_t* data, size_t len, const IPv4Address& from);
  void _on_core_close(CloseStatus status);
  void _finish_close();
  void _detach();
  bool _connected_on(const Socket* s) const { return state_ == StreamState::kConnected && socket_ == s; }

  Instance* inst_ = nullptr;
  Socket* socket_ = nullptr;
  std::unique_ptr<StreamCore> core_;
  TimerBox* timer_ = nullptr;
  uint32_t local_id_ = 0;
  IPv4Address remote_;
  StreamState state_ = StreamState::kUnused;
  CloseStatus close_status_ = CloseStatus::kNormal;
  CloseCallback close_cb_;
  FinalizeCallback finalize_cb_;
  DataCallback read_cb_;
  DataCallback msg_cb_;
  DrainCallback drain_cb_;
  std::vector<Held> held_;
  uint64_t armed_deadline_ = kNever;
  bool deferred_ = false;
  bool replay_held_ = false;
  bool start_reading_ = false;
  bool destroy_requested_ = false;
  bool dirty_ = false;
};

}  // namespace corvane::udx
