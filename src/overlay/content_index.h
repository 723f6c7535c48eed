#pragma once

// The node's persistent index: an append-only log of framed records (length, BLAKE2b-64 check,
// body) that remembers which local files are published under which content hash and which chunk
// lists were already computed. A torn or damaged tail (a crash mid-append) is cut off on load.

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "overlay/chunker.h"

namespace vaeloverlay {

struct IndexEntry {
  std::string content_hash;
  uint64_t size = 0;
  uint64_t reserved = 0;
  bool reserved_flag1 = false;
  bool reserved_flag2 = false;
  std::string path;
};

struct ContentLocation {
  std::string path;
  uint64_t size = 0;  // 0: take the size from the file system
};

enum class IndexRecord : uint8_t {
  kPutEntry = 1,
  kRemoveEntry = 2,
  kChunkList = 3,
  kDropChunkList = 4,
  kSetString = 5,
};

constexpr const char* kIndexLogName = "/overlay-index.log";
constexpr std::string_view kMirrorPrefix = "/mir/";
constexpr std::string_view kChunkListPrefix = "h:";
constexpr size_t kIndexFrameHeader = 12;

class ContentIndex {
 public:
  ContentIndex() = default;
  ~ContentIndex();
  ContentIndex(const ContentIndex&) = delete;
  ContentIndex& operator=(const ContentIndex&) = delete;

  // Replays the log, cuts off a torn tail and opens the log for appending (creating it); answers
  // whether that open succeeded.
  bool load(const std::string& log_path);
  void close();
  bool is_open() const { return log_file_ != nullptr; }

  // Appends one frame (type byte + payload) if the log is open.
  void append(IndexRecord type, const std::vector<uint8_t>& payload);
  // Applies one record body as replay does (exposed for the fuzz target and tests).
  void apply_record(const uint8_t* body, size_t len);

  // Looks up "h:" + hash.
  const std::vector<ChunkSpan>* find_chunk_list(const std::string& hash_hex) const;
  // Stores the list under "h:" + hash and appends its record.
  void put_chunk_list(const std::string& hash_hex, std::vector<ChunkSpan> list);
  // Publishes a file: entries["/mir/" + hash] and its record.
  void put_entry(const std::string& key, const IndexEntry& entry);
  // The resolver: "/mir/" + hash with a non-empty path.
  bool resolve(const std::string& hash_hex, ContentLocation* out) const;

  const std::string& log_path() const { return log_path_; }
  uint64_t discarded_bytes() const { return discarded_bytes_; }

  std::map<std::string, IndexEntry> entries;
  std::unordered_map<std::string, std::vector<ChunkSpan>> chunk_lists;
  std::unordered_map<std::string, std::string> strings;

 private:
  void replay(const std::vector<uint8_t>& log);

  std::string log_path_;
  FILE* log_file_ = nullptr;
  uint64_t discarded_bytes_ = 0;
};

// Walks the frames of a log image and answers the length of the good prefix; each good body goes
// to apply (which may be empty).
size_t walk_index_frames(const uint8_t* data, size_t len, const std::function<void(const uint8_t*, size_t)>& apply);

// One frame (header + body) for a record body.
std::vector<uint8_t> index_frame(const std::vector<uint8_t>& body);

}  // namespace vaeloverlay
