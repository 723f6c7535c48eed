/*
 * Packs message bytes back to back in bytes_ while items_ records where each one lies and on which
 * channel. The frame is built only on request: the caller sizes a buffer with frame_size(), then
 * passes it to write_frame(). Both walk items_ by the same rules and must change together, or the
 * frame would no longer fit its buffer.
 */
#include "mux/protomux_batch.h"

#include <cstring>

#include "encoding/compact.h"

namespace corvane {

using compact_detail::uint_size;

namespace {
// A batch that grew past this keeps no spare capacity once it is written out.
constexpr size_t kKeepCapacity = 256 * 1024;
}  // namespace

void ProtomuxBatch::append_message(uint64_t channel, uint64_t type, const uint8_t* payload, size_t len) {
  const size_t offset = bytes_.size();
  // Growing may move the storage, so data() is read only afterwards and items keep offsets, not
  // pointers.
  bytes_.resize(offset + uint_size(type) + len);
  CompactState s{offset, bytes_.size(), bytes_.data()};
  encode_uint(&s, type);
  if (len) std::memcpy(bytes_.data() + s.start, payload, len);
  add_item(channel, offset, bytes_.size() - offset);
}

void ProtomuxBatch::append_raw(uint64_t channel, const uint8_t* item, size_t len) {
  const size_t offset = bytes_.size();
  // The item needs at least one byte, because a length of 0 in the frame means a channel switch.
  bytes_.insert(bytes_.end(), item, item + len);
  add_item(channel, offset, len);
}

void ProtomuxBatch::add_item(uint64_t channel, size_t offset, size_t len) {
  // The first item is charged a switch marker too, so a non-empty batch is estimated one byte
  // above frame_size(): a 6-byte item on channel 3 gives 2+1+1+1+6 = 11 against 10.
  if (items_.empty() || items_.back().channel != channel) estimate_ += 1 + uint_size(channel);
  estimate_ += uint_size(len) + len;
  items_.push_back(Item{channel, offset, len});
}

size_t ProtomuxBatch::frame_size() const {
  if (items_.empty()) return 0;
  size_t n = 2 + uint_size(items_.front().channel);
  for (size_t i = 0; i < items_.size(); ++i) {
    if (i > 0 && items_[i].channel != items_[i - 1].channel) n += 1 + uint_size(items_[i].channel);
    n += uint_size(items_[i].len) + items_[i].len;
  }
  return n;
}

void ProtomuxBatch::write_frame(uint8_t* out) const {
  if (items_.empty()) return;
  CompactState s{0, frame_size(), out};
  encode_uint(&s, 0);
  encode_uint(&s, 0);
  encode_uint(&s, items_.front().channel);
  for (size_t i = 0; i < items_.size(); ++i) {
    if (i > 0 && items_[i].channel != items_[i - 1].channel) {
      encode_uint(&s, 0);
      encode_uint(&s, items_[i].channel);
    }
    encode_buffer(&s, bytes_.data() + items_[i].offset, items_[i].len);
  }
}

void ProtomuxBatch::clear() {
  bytes_.clear();
  items_.clear();
  if (bytes_.capacity() > kKeepCapacity) bytes_.shrink_to_fit();
  if (items_.capacity() * sizeof(Item) > kKeepCapacity) items_.shrink_to_fit();
  estimate_ = kEmptyEstimate;
}

}  // namespace corvane
