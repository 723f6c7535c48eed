#pragma once

// A FIFO of received engine packets that hands its whole contents to another queue without
// allocating: a vector read from a head index. An emptied queue keeps its capacity, and moving
// everything into an empty queue swaps the two, so the capacity travels back and forth between
// the network thread and the main thread instead of being allocated and freed.

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "transport/transport_records.h"

namespace corvane {

// Payload buffers the reader is done with, handed back for the network thread to fill again, so
// that small packets cost no allocation on one thread and no free on the other.
// Our tuning constants: the largest buffer worth keeping, and the capacity a pool may hold.
inline constexpr size_t kRecycledPayloadBytes = 2048;
inline constexpr size_t kPayloadPoolBytes = 4 << 20;

class PayloadPool {
 public:
  // Keeps the buffer (emptied) if it is worth keeping and the pool has room; else leaves it.
  void keep(std::vector<uint8_t>* buf) {
    size_t cap = buf->capacity();
    if (cap == 0 || cap > kRecycledPayloadBytes || bytes_ + cap > kPayloadPoolBytes) return;
    buf->clear();
    bytes_ += cap;
    buffers_.push_back(std::move(*buf));
  }
  // Moves every buffer of `from` into this pool, as far as the budget allows.
  void keep_all(PayloadPool& from) {
    if (buffers_.empty()) {
      swap(from);
      return;
    }
    for (auto& b : from.buffers_) keep(&b);
    from.clear();
  }
  // A buffer for len bytes, if the pool has one.
  bool take(size_t len, std::vector<uint8_t>* out) {
    if (buffers_.empty() || len > kRecycledPayloadBytes) return false;
    *out = std::move(buffers_.back());
    buffers_.pop_back();
    bytes_ -= out->capacity();
    return true;
  }
  void swap(PayloadPool& o) {
    buffers_.swap(o.buffers_);
    std::swap(bytes_, o.bytes_);
  }
  void clear() {
    buffers_.clear();
    bytes_ = 0;
  }
  bool empty() const { return buffers_.empty(); }
  size_t bytes() const { return bytes_; }

 private:
  std::vector<std::vector<uint8_t>> buffers_;
  size_t bytes_ = 0;
};

class PacketQueue {
 public:
  bool empty() const { return head_ == items_.size(); }
  size_t size() const { return items_.size() - head_; }
  const IncomingPacket& front() const { return items_[head_]; }
  IncomingPacket& front() { return items_[head_]; }

  void pop_front() {
    if (++head_ == items_.size()) clear();
  }
  void push_back(IncomingPacket p) { items_.push_back(std::move(p)); }

  // Moves every packet of `from`, oldest first, to the back of this queue and leaves `from` empty.
  void take_all(PacketQueue& from) {
    if (from.empty()) return;
    if (empty()) {
      items_.swap(from.items_);
      head_ = from.head_;
      from.clear();
      return;
    }
    for (size_t i = from.head_; i < from.items_.size(); i++) items_.push_back(std::move(from.items_[i]));
    from.clear();
  }
  void take_all(std::vector<IncomingPacket>& from) {
    if (from.empty()) return;
    if (empty()) {
      items_.swap(from);
      head_ = 0;
    } else {
      for (IncomingPacket& p : from) items_.push_back(std::move(p));
    }
    from.clear();
  }

  void clear() {
    items_.clear();
    head_ = 0;
  }

 private:
  std::vector<IncomingPacket> items_;
  size_t head_ = 0;
};

}  // namespace corvane
