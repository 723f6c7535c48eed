#pragma once

// A UDP socket on an Instance, IPv4, bound to 0.0.0.0. It carries the packets of the streams
// connected on it and hands every other datagram to its receive callback:
//
//   a datagram of at least 20 bytes starting 0xFF, 0x01 whose receiver id names a stream
//   connected on this socket goes to that stream (and is dropped unless it comes from the stream's
//   remote address); one whose id names a stream that is initialised but not connected yet is held
//   for it (see Stream::connect); any other datagram goes to the receive callback.
//
// The socket reads while it has a receive callback or a connected stream, so a socket whose
// callback was stopped keeps serving its streams. Sending and receiving are batched
// (recvmmsg/sendmmsg) and use UDP segmentation offload in both directions where the kernel offers
// it; datagrams on the wire are never above 1,280 bytes.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "encoding/records.h"
#include "udx/instance.h"
#include "udx/packet.h"
#include "udx/ring.h"

namespace corvane::udx {

class Socket {
 public:
  using RecvCallback = std::function<void(Socket& socket, const uint8_t* data, size_t len, const IPv4Address& from)>;
  // status 0 once the datagram was handed to the kernel; negative errno if it was dropped.
  using SendCallback = std::function<void(Socket& socket, int status)>;
  using CloseCallback = std::function<void(Socket& socket)>;
  // Tests: sees every outgoing datagram instead of the kernel; returns 0, or -EAGAIN to act as a
  // full kernel queue (the socket then waits for writability as it would for real).
  using SendTap = std::function<int(const uint8_t* data, size_t len, const IPv4Address& to, int ttl)>;

  Socket();
  ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // 0 or a negative errno.
  int init(Instance& instance);
  // Binds 0.0.0.0:port (0 = ephemeral). 0 or a negative errno (-EADDRINUSE for a port in use).
  int bind(uint16_t port);
  // Binds one local address (its host and port; 0.0.0.0 and port 0 as above), so that datagrams
  // leave from that address and only those sent to it arrive.
  int bind(const IPv4Address& local);
  // The bound port (0 before binding).
  uint16_t port() const;

  int recv_start(RecvCallback cb);
  int recv_stop();

  // Sends one datagram (the socket keeps the bytes until they are handed to the kernel). ttl 1-255,
  // 0 = the default 64. Returns 0 when sent or queued, in which case `done` is called later from
  // the loop; a negative errno means not sent, and `done` is not called.
  int send(const IPv4Address& to, std::vector<uint8_t> bytes, int ttl, SendCallback done);
  // The cheap form: no completion; the bytes are copied only if the kernel queue is full.
  int send(const IPv4Address& to, const uint8_t* data, size_t len, int ttl = 0);

  // Fails with -EBUSY while streams are connected on the socket, -EINVAL if not open. On 0 the
  // callback follows from the loop; queued datagrams whose completion was promised get -ECANCELED.
  int close(CloseCallback cb = {});

  bool is_open() const { return fd_ >= 0 && !closing_; }
  size_t stream_count() const { return streams_.size(); }
  Instance* instance() const { return inst_; }
  // Whether segmentation offload is in use (send, receive).
  bool gso() const { return gso_; }
  bool gro() const { return gro_; }
  // Stream datagrams the kernel refused (other than a full queue); they are recovered as losses.
  uint64_t send_errors() const { return send_errors_; }

  void* user_data = nullptr;

  // Tests and fuzzing: route a datagram as if it had arrived, and capture sends.
  void inject_for_test(const uint8_t* data, size_t len, const IPv4Address& from);
  void set_send_tap_for_test(SendTap tap) { tap_ = std::move(tap); }

 private:
  friend class Instance;
  friend class Stream;
  struct Handles;
  struct BatchEntry {
    uint32_t offset = 0;
    uint32_t len = 0;
    uint16_t seg = 0;   // size of every segment but the last
    uint16_t segs = 0;  // number of segments
    bool closed = false;
    IPv4Address to;
  };
  struct Queued {
    IPv4Address to;
    std::vector<uint8_t> bytes;
    int ttl = 0;
    SendCallback done;
  };

  static void _on_poll(uv_poll_t* h, int status, int events);
  static void _on_idle(uv_idle_t* h);
  static void _on_handle_closed(uv_handle_t* h);
  void _on_readable();
  void _on_writable();
  void _take_received(Instance::RecvBuffers& rb, size_t i, uint64_t now_us);
  void _route(const uint8_t* data, size_t len, const IPv4Address& from, uint64_t now_us);
  void _update_poll();
  int _send_now(const IPv4Address& to, const uint8_t* data, size_t len, int ttl);
  void _complete(SendCallback done, int status);
  void _flush_queued();
  // Stream packets: a slot of kMaxDatagram bytes to build into (nullptr while the kernel queue is
  // full), then commit its length.
  bool _can_batch() const { return !blocked_ && fd_ >= 0 && !closing_; }
  uint8_t* _batch_slot();
  void _batch_commit(size_t len, const IPv4Address& to);
  void _flush_batch();
  int _sendmmsg_entries();
  int _tap_entries();
  void _add_stream(Stream* s);
  void _remove_stream(Stream* s);
  void _closed();

  Instance* inst_ = nullptr;
  int fd_ = -1;
  Handles* handles_ = nullptr;
  uint16_t port_ = 0;
  bool closing_ = false;
  bool blocked_ = false;  // the kernel queue was full; waiting for writability
  bool gso_ = false;
  bool gro_ = false;
  uint64_t send_errors_ = 0;
  int last_send_error_ = 0;
  RecvCallback recv_cb_;
  CloseCallback close_cb_;
  SendTap tap_;
  std::vector<Stream*> streams_;

  std::unique_ptr<uint8_t[]> batch_;
  size_t batch_used_ = 0;
  std::vector<BatchEntry> entries_;
  size_t entries_sent_ = 0;
  bool batch_listed_ = false;

  Ring<Queued> queued_;
  std::vector<std::pair<SendCallback, int>> completions_;
};

}  // namespace corvane::udx
