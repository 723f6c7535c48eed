/*
 * Takes each chunk through hashing on a pool worker, then a serialized write, then delivery of the
 * result. pending_ and pending_bytes_ rise in submit() and fall only after the write step, so
 * throttle() and close() can wait on them. Once closing_ is set, queued chunks still pass through
 * to settle the counts, but are neither hashed nor written.
 */
#include "overlay/chunk_pipeline.h"

namespace vaeloverlay {

ChunkPipeline::ChunkPipeline(WorkerPool* pool, DownloadFile* file, std::string key, uint64_t transfer_id,
                             Deliver deliver)
    : pool_(pool), file_(file), key_(std::move(key)), transfer_id_(transfer_id), deliver_(std::move(deliver)) {}

void ChunkPipeline::submit(Transport* from, uint64_t index, std::shared_ptr<const std::vector<uint8_t>> owner,
                           const uint8_t* data, size_t len) {
  pending_.fetch_add(1, std::memory_order_acq_rel);
  pending_bytes_.fetch_add(len, std::memory_order_acq_rel);
  Item item{from, index, std::move(owner), data, len, {}};
  // The task holds a shared_ptr to the pipeline, so the pipeline must itself be owned by one
  // before submit() is called.
  pool_->submit([self = shared_from_this(), item = std::move(item)]() mutable {
    if (!self->closing_.load(std::memory_order_acquire)) item.hash = chunk_hash(item.data, item.len);
    self->hashed(std::move(item));
  });
}

void ChunkPipeline::hashed(Item item) {
  std::unique_lock<std::mutex> lock(mu_);
  strand_.push_back(std::move(item));
  // One worker drains the strand while others just append and leave. The emptiness test and
  // running_ share mu_, so no item is left behind when the drainer stops.
  if (running_) return;
  running_ = true;
  while (!strand_.empty()) {
    Item next = std::move(strand_.front());
    strand_.pop_front();
    lock.unlock();
    if (!closing_.load(std::memory_order_acquire)) write(next);
    const size_t len = next.len;
    next.owner.reset();
    pending_bytes_.fetch_sub(len, std::memory_order_acq_rel);
    // Must follow the write: at zero, close() returns and the caller may take back the file.
    pending_.fetch_sub(1, std::memory_order_acq_rel);
    lock.lock();
  }
  running_ = false;
  lock.unlock();
  pool_->notify();
}

void ChunkPipeline::write(Item& item) {
  PipelineResult r;
  r.result = file_->write_chunk(item.index, item.data, item.len, &item.hash);
  r.key = key_;
  r.transfer_id = transfer_id_;
  r.from = item.from;
  r.index = item.index;
  r.received_chunks = file_->received_chunks();
  r.received_bytes = file_->received_bytes();
  if (deliver_) deliver_(std::move(r));
}

void ChunkPipeline::throttle(uint64_t limit) {
  pool_->wait_until([this, limit] { return pending_bytes_.load(std::memory_order_acquire) <= limit; });
}

void ChunkPipeline::close() {
  closing_.store(true, std::memory_order_release);
  pool_->wait_until([this] { return idle(); });
}

}  // namespace vaeloverlay
