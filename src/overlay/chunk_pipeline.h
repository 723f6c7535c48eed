#pragma once

// Verification and writing of one fetch's chunks on worker threads. Chunk hashes are computed in
// parallel; writes, the running content hash and checkpoints then run one at a time in arrival
// order of the hashed chunks (a strand), so the DownloadFile is never used by two threads at
// once. Results go to a delivery callback on the worker thread; the engine applies them on its
// own thread.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "overlay/download_file.h"
#include "overlay/transport.h"
#include "overlay/worker_pool.h"

namespace vaeloverlay {

struct PipelineResult {
  std::string key;
  uint64_t transfer_id = 0;
  Transport* from = nullptr;
  uint64_t index = 0;
  WriteResult result;
  uint64_t received_chunks = 0;
  uint64_t received_bytes = 0;
};

class ChunkPipeline : public std::enable_shared_from_this<ChunkPipeline> {
 public:
  using Deliver = std::function<void(PipelineResult&&)>;

  // The file stays owned by the caller and must outlive close().
  ChunkPipeline(WorkerPool* pool, DownloadFile* file, std::string key, uint64_t transfer_id, Deliver deliver);

  // `data` points into *owner, which is kept alive until the chunk is written.
  void submit(Transport* from, uint64_t index, std::shared_ptr<const std::vector<uint8_t>> owner, const uint8_t* data,
              size_t len);
  // Blocks while more than `limit` bytes wait for the workers (back-pressure on the receiver).
  void throttle(uint64_t limit);
  // Drops what is queued and waits for the chunk being written; the file is the caller's again.
  void close();
  bool idle() const { return pending_.load(std::memory_order_acquire) == 0; }

 private:
  struct Item {
    Transport* from = nullptr;
    uint64_t index = 0;
    std::shared_ptr<const std::vector<uint8_t>> owner;
    const uint8_t* data = nullptr;
    size_t len = 0;
    Hash32 hash{};
  };

  void hashed(Item item);
  void write(Item& item);

  WorkerPool* pool_;
  DownloadFile* file_;
  std::string key_;
  uint64_t transfer_id_;
  Deliver deliver_;

  std::mutex mu_;
  std::deque<Item> strand_;
  bool running_ = false;
  std::atomic<bool> closing_{false};
  std::atomic<size_t> pending_{0};
  std::atomic<uint64_t> pending_bytes_{0};
};

}  // namespace vaeloverlay
