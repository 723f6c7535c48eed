#pragma once

// The overlay channel's messages: the fourteen ids with their log names and the byte layouts of
// the five live messages. Writers size each message exactly (one allocation); readers are
// tolerant (WireReader) and never reject a message: a short field reads as empty or zero and the
// handlers judge the values.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vaeloverlay {

namespace msg {

// Message ids on the channel; the nine declared-only ones only hold their place in the numbering.
enum MessageId : uint8_t {
  kSyncState = 0,
  kFileOffer = 1,
  kFileRequest = 2,
  kChunkHashes = 3,
  kChunkNeed = 4,
  kChunkData = 5,
  kChunkCancel = 6,
  kTransferComplete = 7,
  kConflict = 8,
  kTreeRequest = 9,
  kTreeResponse = 10,
  kContentRequest = 11,
  kTransferControl = 12,
  kTransferProgress = 13,
};
constexpr uint8_t kMessageCount = 14;

// The log name of a message id; "?" outside 0..13.
const char* message_name(unsigned id);

struct ChunkInfo {
  std::array<uint8_t, 32> hash{};
  uint64_t length = 0;
  bool operator==(const ChunkInfo&) const = default;
};

struct ContentRequest {
  std::array<uint8_t, 32> hash{};
  std::string reserved_text;
};

struct ChunkHashes {
  std::string key;
  uint8_t size_class = 0;
  std::vector<ChunkInfo> entries;
  uint8_t more = 0;
};

struct ChunkNeed {
  std::string key;
  std::vector<uint64_t> indices;
};

// `data` points into the decoded payload.
struct ChunkData {
  std::string key;
  uint64_t index = 0;
  const uint8_t* data = nullptr;
  size_t length = 0;
  // Offset of the data within the payload.
  size_t data_offset = 0;
};

struct ChunkCancel {
  std::string key;
  std::vector<uint64_t> indices;
};

}  // namespace msg

// Entries per chunkHashes message.
constexpr size_t kHashesPerMessage = 100000;

// "content:" + the hexadecimal content hash.
std::string transfer_key(std::string_view content_hash_hex);
// The hash part of a transfer key (the text after "content:"), or the whole text without it.
std::string_view key_hash_part(std::string_view key);

// 0 below 1 MiB, 1 below 100 MiB, 2 up to 10 GiB less one byte, 3 above.
uint8_t size_class_of(uint64_t content_size);

std::vector<uint8_t> encode_content_request(const uint8_t* hash32, std::string_view reserved_text);
// Splits the list into messages of at most `per_message` entries, `more` = 1 on all but the last.
// An empty list gives one message with no entries.
std::vector<std::vector<uint8_t>> encode_chunk_hashes(std::string_view key, uint8_t size_class,
                                                      const std::vector<msg::ChunkInfo>& list,
                                                      size_t per_message = kHashesPerMessage);
std::vector<uint8_t> encode_chunk_hashes_batch(std::string_view key, uint8_t size_class, const msg::ChunkInfo* entries,
                                               size_t count, bool more);
std::vector<uint8_t> encode_chunk_need(std::string_view key, const std::vector<uint64_t>& indices);
std::vector<uint8_t> encode_chunk_data(std::string_view key, uint64_t index, const uint8_t* data, size_t len);
// A chunkData message whose data bytes are left for the caller to fill (for reading a chunk
// straight into the message); *data_offset gets where they start.
std::vector<uint8_t> encode_chunk_data_frame(std::string_view key, uint64_t index, size_t len, size_t* data_offset);
std::vector<uint8_t> encode_chunk_cancel(std::string_view key, const std::vector<uint64_t>& indices);

msg::ContentRequest decode_content_request(const uint8_t* p, size_t n);
msg::ChunkHashes decode_chunk_hashes(const uint8_t* p, size_t n);
msg::ChunkNeed decode_chunk_need(const uint8_t* p, size_t n);
msg::ChunkData decode_chunk_data(const uint8_t* p, size_t n);
msg::ChunkCancel decode_chunk_cancel(const uint8_t* p, size_t n);

}  // namespace vaeloverlay
