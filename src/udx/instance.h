#pragma once

// The reliable-UDP library over libuv: an Instance on a loop, Sockets bound on it, and Streams
// carried by the sockets. This layer only moves datagrams and owns the timers; every protocol
// decision is StreamCore's (stream_core.h).
//
// Threading: everything runs on the loop's thread; nothing here takes a lock.
//
// Callbacks and re-entrancy (the same for every class here):
//  - Callbacks are std::function values; an empty one drops the call.
//  - No callback runs inside a call the owner makes into the library (write, send, connect,
//    read_start, destroy, close, ...); they all run from the loop (socket readiness or a timer).
//  - Inside any callback the owner may call any method of any socket or stream, including
//    destroy() of the stream being called back and close() of a socket.
//  - Memory: the owner keeps a Stream alive until its finalize callback and a Socket until its
//    close callback (or until close() failed). The Instance must outlive its sockets and streams.
//    Deleting an open Stream or Socket object outside its callbacks is allowed as a last resort: it
//    detaches without further callbacks (a deleted stream sends nothing more).

#include <uv.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "encoding/records.h"

struct mmsghdr;
struct iovec;

namespace corvane::udx {

class Socket;
class Stream;

class Instance {
 public:
  explicit Instance(uv_loop_t* loop);
  ~Instance();
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  uv_loop_t* loop() const { return loop_; }
  // Streams initialised on this instance and not yet closed.
  size_t stream_count() const { return streams_.size(); }
  size_t socket_count() const { return sockets_.size(); }

  // The clock the streams run on (microseconds, monotonic).
  static uint64_t now_us();

 private:
  friend class Socket;
  friend class Stream;

  Stream* _find(uint32_t id) const;
  bool _register(Stream* s);
  void _unregister(Stream* s);
  void _mark_dirty(Stream* s);
  void _forget_dirty(Stream* s);
  void _mark_batch(Socket* s);
  void _forget_socket(Socket* s);
  // A dispatch scope: stream packets produced inside are sent together when the outermost ends.
  void _enter() { depth_++; }
  void _leave(uint64_t now_us);
  bool _in_dispatch() const { return depth_ > 0; }
  void _flush_dirty(uint64_t now_us);
  void _flush_batches();
  // Shared receive buffers for recvmmsg (one loop thread, so one set serves every socket).
  void _ensure_recv_buffers();

  uv_loop_t* loop_;
  std::unordered_map<uint32_t, Stream*> streams_;
  std::vector<Socket*> sockets_;
  std::vector<Stream*> dirty_;
  std::vector<Socket*> batched_;
  int depth_ = 0;

  struct RecvBuffers;
  std::unique_ptr<RecvBuffers> recv_;
};

}  // namespace corvane::udx
