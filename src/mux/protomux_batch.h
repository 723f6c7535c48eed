#pragma once

// The outgoing batch of a corked multiplexer: messages collected under their channel ids and
// written as one batch frame (0x00 0x00, the first channel id, each message as a length-prefixed
// item, 0x00 and the new id wherever the channel changes).

#include <cstddef>
#include <cstdint>
#include <vector>

namespace corvane {

class ProtomuxBatch {
 public:
  // The size estimate above which the batch is written out before the next message is added.
  static constexpr size_t kFlushEstimate = 59999;
  // What an empty batch is estimated at (the frame's two leading bytes).
  static constexpr size_t kEmptyEstimate = 2;

  bool empty() const { return items_.empty(); }
  size_t item_count() const { return items_.size(); }
  size_t estimate() const { return estimate_; }
  bool wants_flush() const { return estimate_ > kFlushEstimate; }

  // A message of `type` with its payload, under `channel`.
  void append_message(uint64_t channel, uint64_t type, const uint8_t* payload, size_t len);
  // Bytes that are already a message (type and payload), e.g. a control frame minus its channel.
  void append_raw(uint64_t channel, const uint8_t* item, size_t len);

  // Size of the frame write_frame() produces.
  size_t frame_size() const;
  // Writes the frame (exactly frame_size() bytes); the batch is not cleared.
  void write_frame(uint8_t* out) const;
  void clear();

 private:
  struct Item {
    uint64_t channel;
    size_t offset;
    size_t len;
  };
  void add_item(uint64_t channel, size_t offset, size_t len);

  std::vector<uint8_t> bytes_;
  std::vector<Item> items_;
  size_t estimate_ = kEmptyEstimate;
};

}  // namespace corvane
