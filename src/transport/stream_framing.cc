/*
 * Builds length-prefixed frames and holds a split frame in buf_ until the feed calls that follow
 * bring its remaining bytes.
 */
#include "transport/stream_framing.h"

#include <algorithm>

namespace corvane {

void append_frame(std::vector<uint8_t>* out, const uint8_t* body, size_t len) {
  auto prefix = frame_prefix(len);
  out->insert(out->end(), prefix.begin(), prefix.end());
  out->insert(out->end(), body, body + len);
}

bool FrameReader::_refuse() {
  refused_ = true;
  clear();
  return false;
}

void FrameReader::clear() {
  buf_.clear();
  buf_.shrink_to_fit();
}

// With 2 bytes held and a 10-byte body announced, it takes 1 byte, checks the length, then wants 3
// + 10 - 3 = 10 more.
bool FrameReader::_fill(const uint8_t** data, size_t* len) {
  if (buf_.size() < kFrameLengthSize) {
    size_t take = std::min(kFrameLengthSize - buf_.size(), *len);
    buf_.insert(buf_.end(), *data, *data + take);
    *data += take;
    *len -= take;
    if (buf_.size() < kFrameLengthSize) return false;
    if (read_frame_length(buf_.data()) > max_body_) return _refuse();
    buf_.reserve(kFrameLengthSize + read_frame_length(buf_.data()));
  }
  size_t want = kFrameLengthSize + read_frame_length(buf_.data()) - buf_.size();
  size_t take = std::min(want, *len);
  buf_.insert(buf_.end(), *data, *data + take);
  *data += take;
  *len -= take;
  // An empty body wants 0 bytes, so it is complete as soon as its prefix is.
  return take == want;
}

}  // namespace corvane
