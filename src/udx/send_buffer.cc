#include "udx/send_buffer.h"

#include <algorithm>
#include <cstring>

namespace corvane::udx {

void SendBuffer::push(std::vector<uint8_t> data, Done done) {
  uint64_t start = end_;
  end_ += data.size();
  writes_.push_back(Write{std::move(data), start, std::move(done)});
}

size_t SendBuffer::_find(uint64_t offset) const {
  // Binary search for the last write starting at or before offset.
  size_t lo = 0, hi = writes_.size();
  while (hi - lo > 1) {
    size_t mid = (lo + hi) / 2;
    if (writes_.at(mid).start <= offset) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  return lo;
}

void SendBuffer::copy(uint64_t offset, size_t len, uint8_t* out) const {
  size_t i = _find(offset);
  while (len > 0 && i < writes_.size()) {
    const Write& w = writes_.at(i);
    uint64_t inner = offset - w.start;
    size_t n = std::min<uint64_t>(len, w.data.size() - inner);
    std::memcpy(out, w.data.data() + inner, n);
    out += n;
    offset += n;
    len -= n;
    i++;
  }
}

void SendBuffer::release_to(uint64_t offset) {
  while (!stopped_ && !writes_.empty()) {
    Write& w = writes_.front();
    if (w.start + w.data.size() > offset) break;
    released_ = w.start + w.data.size();
    Done done = std::move(w.done);
    writes_.pop_front();
    if (done) done(0);
  }
}

void SendBuffer::cancel_all(int status) {
  stopped_ = true;
  while (!writes_.empty()) {
    Done done = std::move(writes_.front().done);
    writes_.pop_front();
    if (done) done(status);
  }
  released_ = end_;
}

}  // namespace corvane::udx
