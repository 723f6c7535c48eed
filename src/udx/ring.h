#pragma once

// A growable FIFO in one power-of-two array: pushes and pops allocate nothing once it has grown to
// the working size, unlike std::deque, which allocates a block every few hundred elements.

#include <cstddef>
#include <memory>
#include <utility>

namespace corvane::udx {

template <class T>
class Ring {
 public:
  size_t size() const { return tail_ - head_; }
  bool empty() const { return tail_ == head_; }
  T& front() { return at(0); }
  T& back() { return at(size() - 1); }
  T& at(size_t i) { return buf_[(head_ + i) & (cap_ - 1)]; }
  const T& at(size_t i) const { return buf_[(head_ + i) & (cap_ - 1)]; }

  void push_back(T v) {
    if (size() == cap_) _grow();
    buf_[tail_ & (cap_ - 1)] = std::move(v);
    tail_++;
  }
  void push_front(T v) {
    if (size() == cap_) _grow();
    head_--;
    buf_[head_ & (cap_ - 1)] = std::move(v);
  }
  void pop_front() {
    buf_[head_ & (cap_ - 1)] = T();
    head_++;
  }
  void clear() {
    while (!empty()) pop_front();
  }

 private:
  void _grow() {
    size_t ncap = cap_ ? cap_ * 2 : 16;
    std::unique_ptr<T[]> nbuf(new T[ncap]);
    for (size_t i = 0; i < size(); i++) nbuf[i] = std::move(at(i));
    tail_ = size();
    head_ = 0;
    buf_ = std::move(nbuf);
    cap_ = ncap;
  }

  std::unique_ptr<T[]> buf_;
  size_t cap_ = 0;
  size_t head_ = 0;
  size_t tail_ = 0;
};

}  // namespace corvane::udx
