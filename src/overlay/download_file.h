#pragma once

// One fetch's partial file: chunks are verified against their chunk hash and written in any
// order, the whole-content hash runs in file order (out-of-order chunks wait in a bounded
// reorder buffer or are read back), and finalize renames the file into place only when that
// hash matches. An interrupted fetch resumes from a journal or by re-checking the partial file.
//
// Used by one thread at a time. Slots and sizes do not change between open and close, so
// slot_count() and slot() may be read by another thread while chunks are being written.

#include <sodium.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "overlay/hashing.h"

namespace vaeloverlay {

struct ChunkSlot {
  Hash32 hash{};
  uint64_t offset = 0;
  uint64_t length = 0;
};

struct WriteResult {
  bool ok = false;
  int error_code = 0;
  bool fatal = false;
  std::string reason;

  static WriteResult success() { return WriteResult{true, 0, false, {}}; }
  static WriteResult rejected(std::string why) { return WriteResult{false, 0, false, std::move(why)}; }
};

constexpr const char* kPartialSuffix = ".overlay-partial";
// Writes between journal checkpoints.
constexpr uint64_t kCheckpointEvery = 512;

class DownloadFile {
 public:
  using Progress = std::function<void(double fraction)>;

  DownloadFile() = default;
  ~DownloadFile();
  DownloadFile(const DownloadFile&) = delete;
  DownloadFile& operator=(const DownloadFile&) = delete;

  // Prepares dest_path + ".overlay-partial" at total_size and restores what is already on disk.
  // False when opening or sizing the partial file failed.
  bool open(const std::string& dest_path, std::vector<ChunkSlot> slots, uint64_t total_size,
            const std::string& content_hash_hex, uint64_t reorder_budget, const std::string& journal_dir,
            Progress progress = {});
  // Verifies and stores one chunk. `known_hash`, when given, is the chunk hash of the bytes
  // already computed by the caller (on another thread).
  WriteResult write_chunk(uint64_t index, const uint8_t* data, size_t len, const Hash32* known_hash = nullptr);
  // Checks completeness and the content hash, then renames the partial file onto the destination.
  WriteResult finalize();
  void close();

  bool is_open() const { return fd_ >= 0; }
  const std::string& dest_path() const { return dest_path_; }
  const std::string& partial_path() const { return partial_path_; }
  const std::string& journal_path() const { return journal_path_; }
  size_t slot_count() const { return slots_.size(); }
  const ChunkSlot& slot(size_t i) const { return slots_[i]; }
  uint64_t total_size() const { return total_size_; }
  bool has(uint64_t index) const { return index < have_.size() && have_[index]; }
  uint64_t received_chunks() const { return received_chunks_; }
  uint64_t received_bytes() const { return received_bytes_; }
  uint64_t hashed_prefix() const { return hashed_prefix_; }
  uint64_t hashed_bytes() const { return hashed_bytes_; }
  uint64_t buffered_bytes() const { return buffered_bytes_; }
  bool resumed() const { return resumed_; }

 private:
  bool load_journal();
  void recheck(const Progress& progress);
  void feed(const uint8_t* data, size_t len);
  void advance_hash();
  void checkpoint();
  void write_journal();
  void mark_have(uint64_t index);

  std::string dest_path_;
  std::string partial_path_;
  std::string journal_path_;
  std::vector<ChunkSlot> slots_;
  uint64_t total_size_ = 0;
  std::string content_hash_hex_;
  bool hashing_ = false;
  int fd_ = -1;
  std::vector<bool> have_;
  uint64_t received_chunks_ = 0;
  uint64_t received_bytes_ = 0;
  crypto_generichash_state hash_state_{};
  uint64_t hashed_prefix_ = 0;
  uint64_t hashed_bytes_ = 0;
  std::map<uint64_t, std::vector<uint8_t>> reorder_buffer_;
  uint64_t buffered_bytes_ = 0;
  uint64_t reorder_budget_ = 0;
  uint64_t since_checkpoint_ = 0;
  bool resumed_ = false;
};

}  // namespace vaeloverlay
