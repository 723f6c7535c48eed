/*
 * Routes stream ids to streams and delays sending until the outermost dispatch scope ends. Streams
 * and sockets with pending work are listed once, guarded by a flag on the object; leaving the last
 * scope flushes the streams first, then the socket batches.
 */
#include "udx/instance.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>

#include "udx/instance_internal.h"
#include "udx/socket.h"
#include "udx/stream.h"

namespace corvane::udx {

Instance::Instance(uv_loop_t* loop) : loop_(loop) {}

Instance::~Instance() = default;

uint64_t Instance::now_us() { return uv_hrtime() / 1000; }

Stream* Instance::_find(uint32_t id) const {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second;
}

bool Instance::_register(Stream* s) { return streams_.emplace(s->local_id(), s).second; }

void Instance::_unregister(Stream* s) {
  auto it = streams_.find(s->local_id());
  // The pointer is compared because a stream refused by _register for a duplicate id must not
  // remove the one that holds it.
  if (it != streams_.end() && it->second == s) streams_.erase(it);
  _forget_dirty(s);
}

void Instance::_mark_dirty(Stream* s) {
  if (s->dirty_) return;
  s->dirty_ = true;
  dirty_.push_back(s);
}

void Instance::_forget_dirty(Stream* s) {
  if (!s->dirty_) return;
  s->dirty_ = false;
  // Nulled rather than erased, so the index loop in _flush_dirty neither skips an entry nor meets
  // a dangling pointer.
  std::replace(dirty_.begin(), dirty_.end(), s, static_cast<Stream*>(nullptr));
}

void Instance::_mark_batch(Socket* s) {
  if (s->batch_listed_) return;
  s->batch_listed_ = true;
  batched_.push_back(s);
}

void Instance::_forget_socket(Socket* s) {
  sockets_.erase(std::remove(sockets_.begin(), sockets_.end(), s), sockets_.end());
  if (s->batch_listed_) std::replace(batched_.begin(), batched_.end(), s, static_cast<Socket*>(nullptr));
  s->batch_listed_ = false;
}

void Instance::_flush_dirty(uint64_t now_us) {
  // Flushing may run callbacks that dirty more streams; the index loop takes them too.
  for (size_t i = 0; i < dirty_.size(); i++) {
    Stream* s = dirty_[i];
    if (!s) continue;
    // Cleared before the flush so that the stream can be listed again during it.
    s->dirty_ = false;
    s->_flush(now_us);
  }
  dirty_.clear();
}

void Instance::_leave(uint64_t now_us) {
  if (depth_ > 1) {
    depth_--;
    return;
  }
  // depth_ is still 1 here, so scopes opened by callbacks during the flush only count down and do
  // not start a second flush.
  _flush_dirty(now_us);
  depth_ = 0;
  _flush_batches();
}

void Instance::_flush_batches() {
  for (size_t i = 0; i < batched_.size(); i++) {
    Socket* s = batched_[i];
    if (!s) continue;
    s->batch_listed_ = false;
    s->_flush_batch();
  }
  batched_.clear();
}

void Instance::_ensure_recv_buffers() {
  if (!recv_) recv_ = std::make_unique<RecvBuffers>();
}

}  // namespace corvane::udx
