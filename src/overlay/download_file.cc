/*
 * Assembles a file from chunks that arrive in any order. open comes first and restores earlier
 * progress, write_chunk verifies and stores, and finalize comes last. have_ tells which chunks are
 * stored, while hashed_prefix_ counts the leading chunks already fed to the running hash;
 * advance_hash lets the second catch up with the first. Checkpoints save this state so that a
 * later open can skip re-reading the data.
 */
#include "overlay/download_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "overlay/file_io.h"
#include "overlay/journal.h"

namespace vaeloverlay {

namespace {

constexpr uint64_t kRecheckProgressEvery = 64;

bool read_small_file(const std::string& path, std::vector<uint8_t>* out) {
  uint64_t size = 0;
  if (!regular_file_size(path.c_str(), &size) || size < 1 || size > kMaxJournalBytes) return false;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out->resize(static_cast<size_t>(size));
  const bool ok = pread_full(fd, out->data(), out->size(), 0) == static_cast<long long>(size);
  ::close(fd);
  return ok;
}

std::string error_text(int err) { return std::strerror(err); }

}  // namespace

DownloadFile::~DownloadFile() { close(); }

// Leaves the paths and the files on disk alone: finalize still needs the paths for its rename, and
// a later open can resume from the partial file.
void DownloadFile::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  reorder_buffer_.clear();
  buffered_bytes_ = 0;
}

bool DownloadFile::open(const std::string& dest_path, std::vector<ChunkSlot> slots, uint64_t total_size,
                        const std::string& content_hash_hex, uint64_t reorder_budget, const std::string& journal_dir,
                        Progress progress) {
  close();
  dest_path_ = dest_path;
  partial_path_ = dest_path + kPartialSuffix;
  slots_ = std::move(slots);
  total_size_ = total_size;
  content_hash_hex_ = content_hash_hex;
  reorder_budget_ = reorder_budget;
  have_.assign(slots_.size(), false);
  received_chunks_ = received_bytes_ = 0;
  hashed_prefix_ = hashed_bytes_ = 0;
  since_checkpoint_ = 0;
  resumed_ = false;
  hashing_ = !content_hash_hex_.empty();
  if (hashing_) content_hash_init(&hash_state_, total_size_);
  journal_path_ = journal_dir.empty() ? std::string() : journal_dir + "/" + journal_file_name(dest_path_);

  uint64_t existing = 0;
  // The file gets its full length before the first chunk is written, so a matching size does not
  // tell which chunks are present. The journal or, failing that, recheck settles it.
  if (regular_file_size(partial_path_.c_str(), &existing) && existing == total_size_) {
    fd_ = ::open(partial_path_.c_str(), O_RDWR | O_CLOEXEC);
    if (fd_ < 0) return false;
    if (load_journal()) {
      resumed_ = true;
    } else {
      recheck(progress);
    }
    return true;
  }
  fd_ = ::open(partial_path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd_ < 0) return false;
  if (::ftruncate(fd_, static_cast<off_t>(total_size_)) != 0) {
    close();
    return false;
  }
  // An old journal would claim chunks that the new, zero-filled partial file does not hold.
  if (!journal_path_.empty()) ::unlink(journal_path_.c_str());
  return true;
}

bool DownloadFile::load_journal() {
  if (journal_path_.empty() || content_hash_hex_.empty()) return false;
  std::vector<uint8_t> bytes;
  if (!read_small_file(journal_path_, &bytes)) return false;
  JournalImage j;
  if (!decode_journal(bytes.data(), bytes.size(), &j)) return false;
  const size_t bitmap_len = (slots_.size() + 7) / 8;
  // The journal must describe this very fetch, and its state must match the size of
  // crypto_generichash_state because it is copied in as raw memory. The limits on hashed_prefix
  // and the bitmap length also keep the loops below in range; 10 slots need 2 bitmap bytes.
  if (j.state_size != sizeof(crypto_generichash_state) || j.hash_state.size() != j.state_size ||
      j.partial_path != partial_path_ || j.total_size != total_size_ || j.chunk_count != slots_.size() ||
      hash_hex(j.content_hash) != content_hash_hex_ || j.hashed_prefix > j.chunk_count ||
      j.have_bitmap.size() != bitmap_len || !hash_state_plausible(j.hash_state.data(), j.hash_state.size())) {
    return false;
  }
  // The hashed prefix must be chunks the bitmap has, adding up to the hashed byte count.
  uint64_t prefix_bytes = 0;
  for (uint64_t i = 0; i < j.hashed_prefix; ++i) {
    if (!(j.have_bitmap[i / 8] & (1u << (i % 8)))) return false;
    prefix_bytes += slots_[i].length;
  }
  if (prefix_bytes != j.hashed_bytes) return false;
  // No member changes before this point, so a failed check above leaves the counters and hash
  // state fresh for recheck.
  std::memcpy(&hash_state_, j.hash_state.data(), sizeof hash_state_);
  hashed_bytes_ = j.hashed_bytes;
  hashed_prefix_ = j.hashed_prefix;
  for (uint64_t i = 0; i < slots_.size(); ++i) {
    if (j.have_bitmap[i / 8] & (1u << (i % 8))) mark_have(i);
  }
  return true;
}

void DownloadFile::recheck(const Progress& progress) {
  if (progress) progress(0.0);
  std::vector<uint8_t> buf;
  const size_t count = slots_.size();
  for (size_t i = 0; i < count; ++i) {
    const ChunkSlot& s = slots_[i];
    buf.resize(static_cast<size_t>(s.length));
    if (pread_full(fd_, buf.data(), buf.size(), s.offset) == static_cast<long long>(s.length) &&
        chunk_hash(buf.data(), buf.size()) == s.hash) {
      mark_have(i);
      // Only an unbroken run from the start can be hashed here. If chunks 0, 1 and 3 are good and
      // 2 is not, hashed_prefix_ stops at 2 and advance_hash takes chunk 3 from the file later.
      if (hashing_ && i == hashed_prefix_) {
        feed(buf.data(), buf.size());
        ++hashed_prefix_;
      }
    }
    if (progress && i % kRecheckProgressEvery == kRecheckProgressEvery - 1) {
      progress(static_cast<double>(i + 1) / static_cast<double>(count));
    }
  }
  if (progress) progress(1.0);
}

// Call this once per chunk: a second call would count it twice and upset the completeness test in
// finalize.
void DownloadFile::mark_have(uint64_t index) {
  have_[index] = true;
  ++received_chunks_;
  received_bytes_ += slots_[index].length;
}

void DownloadFile::feed(const uint8_t* data, size_t len) {
  if (len) crypto_generichash_update(&hash_state_, data, len);
  hashed_bytes_ += len;
}

WriteResult DownloadFile::write_chunk(uint64_t index, const uint8_t* data, size_t len, const Hash32* known_hash) {
  if (fd_ < 0) return WriteResult::rejected("transfer closed");
  if (index >= slots_.size()) return WriteResult::rejected("index out of range");
  const ChunkSlot& s = slots_[index];
  const std::string at = std::to_string(index);
  if (len != s.length) return WriteResult::rejected("length mismatch at " + at);
  if ((known_hash ? *known_hash : chunk_hash(data, len)) != s.hash)
    return WriteResult::rejected("hash mismatch at " + at);
  if (have_[index]) return WriteResult::success();
  if (int err = pwrite_full(fd_, data, len, s.offset)) {
    // These errors can pass by themselves, so the result is not marked fatal; another one, such as
    // ENOSPC, is.
    const bool transient = err == EBUSY || err == ENFILE || err == EMFILE;
    return WriteResult{false, err, !transient, "write failed at " + at + ": " + error_text(err)};
  }
  mark_have(index);
  if (hashing_ && index == hashed_prefix_) {
    // The chunk the running hash waits for goes straight in, without a copy.
    feed(data, len);
    ++hashed_prefix_;
  } else if (hashing_ && index > hashed_prefix_ && buffered_bytes_ + len <= reorder_budget_) {
    // Memory is only a shortcut, since the chunk is already in the file. With a budget of 100 and
    // 80 bytes waiting, a chunk of 30 is not kept and advance_hash reads it back.
    reorder_buffer_[index].assign(data, data + len);
    buffered_bytes_ += len;
  }
  advance_hash();
  checkpoint();
  return WriteResult::success();
}

// Feeds stored chunks in file order until it meets a gap. With 2 and 3 stored and chunk 1 just
// fed, hashed_prefix_ goes from 2 to 4. A failed read leaves the prefix in place, and the next
// call tries the same chunk again.
void DownloadFile::advance_hash() {
  std::vector<uint8_t> scratch;
  while (hashing_ && hashed_prefix_ < slots_.size() && have_[hashed_prefix_]) {
    auto it = reorder_buffer_.find(hashed_prefix_);
    if (it != reorder_buffer_.end()) {
      feed(it->second.data(), it->second.size());
      buffered_bytes_ -= it->second.size();
      reorder_buffer_.erase(it);
    } else {
      const ChunkSlot& s = slots_[hashed_prefix_];
      scratch.resize(static_cast<size_t>(s.length));
      if (fd_ < 0 || pread_full(fd_, scratch.data(), scratch.size(), s.offset) != static_cast<long long>(s.length)) {
        return;
      }
      feed(scratch.data(), scratch.size());
    }
    ++hashed_prefix_;
  }
}

void DownloadFile::checkpoint() {
  if (since_checkpoint_ + 1 < kCheckpointEvery) {
    ++since_checkpoint_;
    return;
  }
  since_checkpoint_ = 0;
  if (journal_path_.empty() || !hashing_ || fd_ < 0) return;
  ::fsync(fd_);
  // The sync above comes first because load_journal does not re-read the chunks the bitmap names,
  // so their data should reach the disk before the journal does.
  write_journal();
}

void DownloadFile::write_journal() {
  JournalImage j;
  j.state_size = sizeof(crypto_generichash_state);
  j.partial_path = partial_path_;
  j.total_size = total_size_;
  j.chunk_count = slots_.size();
  j.content_hash = hash_from_text(content_hash_hex_);
  j.hashed_prefix = hashed_prefix_;
  j.hashed_bytes = hashed_bytes_;
  const uint8_t* state = reinterpret_cast<const uint8_t*>(&hash_state_);
  j.hash_state.assign(state, state + sizeof hash_state_);
  j.have_bitmap.assign((slots_.size() + 7) / 8, 0);
  for (size_t i = 0; i < slots_.size(); ++i) {
    if (have_[i]) j.have_bitmap[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
  }
  const std::vector<uint8_t> image = encode_journal(j);
  const std::string tmp = journal_path_ + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const bool written = pwrite_full(fd, image.data(), image.size(), 0) == 0;
  ::close(fd);
  // The rename swaps in the new journal in one step, so a reader finds the old one or the new one.
  // Failures go unreported, as a missing journal only costs a recheck.
  if (!written || std::rename(tmp.c_str(), journal_path_.c_str()) != 0) ::unlink(tmp.c_str());
}

WriteResult DownloadFile::finalize() {
  if (received_chunks_ != slots_.size()) {
    return WriteResult::rejected("incomplete: " + std::to_string(received_chunks_) + "/" +
                                 std::to_string(slots_.size()));
  }
  advance_hash();
  if (hashing_) {
    bool match = false;
    if (hashed_prefix_ == slots_.size()) {
      crypto_generichash_state copy = hash_state_;
      Hash32 h;
      crypto_generichash_final(&copy, h.data(), h.size());
      match = hash_hex(h) == content_hash_hex_;
    }
    if (!match) {
      close();
      ::unlink(partial_path_.c_str());
      // Resuming from these files could bring back the same chunks and fail again, so neither is
      // kept.
      if (!journal_path_.empty()) ::unlink(journal_path_.c_str());
      return WriteResult::rejected("content-hash mismatch");
    }
  }
  close();
  if (std::rename(partial_path_.c_str(), dest_path_.c_str()) != 0) {
    // Saved at once, because building the message may change errno. The partial file and journal
    // stay, so a later open can resume.
    const int err = errno;
    return WriteResult{false, err, false, "rename failed: " + error_text(err)};
  }
  if (!journal_path_.empty()) ::unlink(journal_path_.c_str());
  return WriteResult::success();
}

}  // namespace vaeloverlay
