/*
 * Splits a file into chunks whose boundaries depend on content, and hashes them in parallel. The
 * calling thread reads a block, puts the uncut tail of the previous one in front, cuts it and
 * hands the chunks to the pool. A ring of segments lets hashing overlap with reading, and each
 * segment is retired before reuse, which keeps the output in file order. Sizes, mask and gear
 * table together decide the boundaries, so changing one of them changes the chunks of existing
 * files.
 */
#include "overlay/chunker.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <memory>

#include "overlay/file_io.h"
#include "overlay/hashing.h"
#include "overlay/worker_pool.h"

namespace vaeloverlay {

namespace {

constexpr size_t kReadBlock = 4u << 20;
// Our tuning: files below this are chunked on the calling thread alone; the pool's start-up
// would cost more than it saves.
constexpr uint64_t kParallelFrom = 8u << 20;
constexpr unsigned kMaxHashThreads = 4;
// Chunks of one block are hashed in pieces of about this many bytes, one task each.
constexpr size_t kPieceBytes = 1u << 20;
// Blocks in flight: one being cut while the others are hashed.
constexpr size_t kRing = 3;

constexpr uint64_t splitmix64(uint64_t& x) {
  uint64_t z = (x += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

constexpr std::array<uint32_t, 256> make_gear() {
  std::array<uint32_t, 256> g{};
  g[0] = 0x5c95c078;
  g[1] = 0x22408989;
  g[2] = 0x2d48a214;
  g[3] = 0x12842087;
  uint64_t seed = 0x6765617274626c65ull;
  // Entries from 4 on take the upper half of each generator step; the first four are fixed above
  // and consume no step.
  for (size_t i = 4; i < g.size(); ++i) g[i] = static_cast<uint32_t>(splitmix64(seed) >> 32);
  return g;
}

constexpr std::array<uint32_t, 256> kGear = make_gear();

struct Piece {
  size_t first = 0;  // index into the segment's chunk list
  size_t count = 0;
};

// One read block plus the carry in front of it, with the chunks cut from it and their hashes.
struct Segment {
  std::vector<uint8_t> buf;
  uint64_t file_offset = 0;                       // file position of buf[0]
  std::vector<std::pair<size_t, size_t>> chunks;  // (position in buf, length)
  std::vector<Hash32> hashes;
  TaskCounter pending;
};

unsigned pick_threads(uint64_t size, unsigned requested) {
  if (requested) return requested;
  if (size < kParallelFrom) return 1;
  // hardware_concurrency() may return 0 when the count is unknown; the clamp turns that into 1,
  // and 16 cores into 4.
  unsigned hw = std::thread::hardware_concurrency();
  return std::clamp<unsigned>(hw, 1, kMaxHashThreads);
}

class FileChunker {
 public:
  // The calling thread counts as one of the threads, so 1 means a pool without workers. Zero would
  // wrap around here; pick_threads() never returns it.
  FileChunker(int fd, uint64_t size, unsigned threads)
      : fd_(fd), size_(size), params_(chunk_params_for(size)), pool_(threads - 1) {}
  // A failed read leaves run() early with hash tasks still using the segments, so they must finish
  // before the ring is destroyed.
  ~FileChunker() {
    for (auto& s : ring_) wait(s);
  }

  bool run(std::vector<ChunkSpan>* out);

 private:
  bool fill(Segment& seg, const Segment* prev);
  void cut(Segment& seg, bool last);
  void submit(Segment& seg);
  void wait(Segment& seg) {
    pool_.wait_until([&seg] { return seg.pending.idle(); });
  }
  void retire(Segment& seg, std::vector<ChunkSpan>* out);

  int fd_;
  uint64_t size_;
  ChunkParams params_;
  uint64_t read_off_ = 0;
  size_t tail_ = 0;  // position in the previous segment where the uncut bytes start
  std::array<Segment, kRing> ring_;
  WorkerPool pool_;
};

// If the previous 4194304-byte segment was cut up to 4000000, the carry is 194304 bytes and
// file_offset becomes 4194304 - 194304 = 4000000. The previous buffer may still be being hashed,
// which is fine as both sides only read it. A short read counts as failure.
bool FileChunker::fill(Segment& seg, const Segment* prev) {
  const size_t carry = prev ? prev->buf.size() - tail_ : 0;
  const size_t block = static_cast<size_t>(std::min<uint64_t>(kReadBlock, size_ - read_off_));
  seg.buf.resize(carry + block);
  seg.file_offset = read_off_ - carry;
  if (carry) std::copy(prev->buf.begin() + static_cast<long>(tail_), prev->buf.end(), seg.buf.begin());
  if (pread_full(fd_, seg.buf.data() + carry, block, read_off_) != static_cast<long long>(block)) return false;
  read_off_ += block;
  return true;
}

void FileChunker::cut(Segment& seg, bool last) {
  seg.chunks.clear();
  const size_t avail = seg.buf.size();
  size_t pos = 0;
  // Before the last block, a chunk is cut only with max_size bytes in view; otherwise the end of
  // the buffer, not the content, could set the boundary. The carry therefore stays below max_size.
  // In the last block, a rest of min_size or less becomes the final chunk.
  while (avail - pos >= params_.max_size || (last && avail - pos > params_.min_size)) {
    const size_t n = cut_chunk(seg.buf.data() + pos, avail - pos, params_);
    seg.chunks.emplace_back(pos, n);
    pos += n;
  }
  if (last && pos < avail) {
    seg.chunks.emplace_back(pos, avail - pos);
    pos = avail;
  }
  tail_ = pos;
}

void FileChunker::submit(Segment& seg) {
  // Sized before any task starts, so tasks write to separate elements of a vector that no longer
  // moves.
  seg.hashes.assign(seg.chunks.size(), Hash32{});
  size_t i = 0;
  while (i < seg.chunks.size()) {
    Piece piece{i, 0};
    size_t bytes = 0;
    // The limit is tested before adding, so a piece may exceed it: chunks of 300 KiB are grouped
    // by four, since three make only 900 KiB.
    while (i < seg.chunks.size() && (piece.count == 0 || bytes < kPieceBytes)) {
      bytes += seg.chunks[i].second;
      ++piece.count;
      ++i;
    }
    seg.pending.add();
    pool_.submit([&seg, piece] {
      for (size_t c = piece.first; c < piece.first + piece.count; ++c) {
        seg.hashes[c] = chunk_hash(seg.buf.data() + seg.chunks[c].first, seg.chunks[c].second);
      }
      seg.pending.done();
    });
  }
}

void FileChunker::retire(Segment& seg, std::vector<ChunkSpan>* out) {
  wait(seg);
  for (size_t c = 0; c < seg.chunks.size(); ++c) {
    out->push_back(ChunkSpan{hash_hex(seg.hashes[c]), seg.file_offset + seg.chunks[c].first, seg.chunks[c].second});
  }
  // Emptying the list makes a second retire harmless, as for segments that were never filled.
  seg.chunks.clear();
}

bool FileChunker::run(std::vector<ChunkSpan>* out) {
  const Segment* prev = nullptr;
  size_t k = 0;
  while (read_off_ < size_) {
    Segment& seg = ring_[k];
    // The oldest segment's results are due before its buffer is reused.
    retire(seg, out);
    if (!fill(seg, prev)) return false;
    cut(seg, read_off_ == size_);
    submit(seg);
    prev = &seg;
    k = (k + 1) % kRing;
  }
  // k now points at the oldest segment. After five blocks k is 2, so slots 2, 0 and 1 yield blocks
  // 2, 3 and 4, counted from 0.
  for (size_t i = 0; i < kRing; ++i) retire(ring_[(k + i) % kRing], out);
  return true;
}

}  // namespace

ChunkParams chunk_params_for(uint64_t file_size) {
  ChunkParams p;
  if (file_size < 1048576ull) {
    p = {4096, 16384, 65536, 0};
  } else if (file_size < 104857600ull) {
    p = {16384, 65536, 262144, 0};
  } else if (file_size <= 10737418239ull) {
    p = {65536, 262144, 1048576, 0};
  } else {
    p = {262144, 1048576, 4194304, 0};
  }
  // Target sizes are powers of two, so this sets the low bits: 65536 gives 0xFFFF, which a
  // well-mixed fingerprint matches about once in 65536 bytes.
  p.mask = static_cast<uint32_t>(p.target_size - 1);
  return p;
}

const uint32_t* gear_table() { return kGear.data(); }

size_t cut_chunk(const uint8_t* data, size_t avail, const ChunkParams& p) {
  if (avail <= p.min_size) return avail;
  const size_t limit = static_cast<size_t>(std::min<uint64_t>(avail, p.max_size));
  const uint32_t mask = p.mask;
  uint32_t fp = 0;
  // Starting at min_size skips bytes that could not end a chunk and ensures progress. Each step
  // shifts older bytes left, so with a 16-bit mask only the last 16 bytes decide. The matching
  // byte is not included; it begins the next chunk.
  for (size_t i = static_cast<size_t>(p.min_size); i < limit; ++i) {
    fp = (fp << 1) + kGear[data[i]];
    if ((fp & mask) == 0) return i;
  }
  return limit;
}

std::vector<ChunkSpan> chunk_file(const std::string& path, uint64_t size, unsigned threads) {
  if (size == 0) return {};
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::vector<ChunkSpan> out;
  bool ok;
  {
    FileChunker chunker(fd, size, pick_threads(size, threads));
    ok = chunker.run(&out);
  }
  ::close(fd);
  // Chunks gathered before a failed read are dropped, so an empty result stands for an empty file,
  // a failed open or a failed read alike.
  if (!ok) return {};
  return out;
}

}  // namespace vaeloverlay
