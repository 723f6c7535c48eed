// The fetching half of the protocol engine.

#include <unistd.h>

#include "common/log.h"
#include "overlay/journal.h"
#include "overlay/protocol.h"
#include "overlay/worker_pool.h"

namespace vaeloverlay {

namespace {

// No size tier cuts chunks longer than 4 MiB; a list with longer chunks (or a total that
// overflows) comes from no honest holder and is not a list to size a file by.
constexpr uint64_t kMaxChunkLength = 4ull << 20;
// Our bound on chunk bytes waiting for the workers of one fetch; beyond it the receiving thread
// waits, which pushes back on the senders.
constexpr uint64_t kMaxPipelineBytes = 64ull << 20;

bool plausible_list(const std::vector<msg::ChunkInfo>& list) {
  // A sum smaller than before means the unsigned total wrapped. The INT64_MAX bound keeps the size
  // within signed file offsets. An empty list passes with total 0.
  uint64_t total = 0;
  for (const msg::ChunkInfo& c : list) {
    if (c.length > kMaxChunkLength || total + c.length < total) return false;
    total += c.length;
  }
  return total <= static_cast<uint64_t>(INT64_MAX);
}

// Clamped, since a tick may carry an earlier time than the last progress: elapsed(500, 700) is 0,
// not a huge unsigned number that would look like a stall.
uint64_t elapsed(uint64_t now, uint64_t since) { return now > since ? now - since : 0; }

}  // namespace

void Protocol::send_content_request(Transport* t, const std::string& hash) {
  const Hash32 bytes = hash_from_text(hash);
  send_to(t, msg::kContentRequest, encode_content_request(bytes.data(), settings_.request_text));
}

void Protocol::fetch_now(const std::string& hash, const std::string& dest) {
  const std::string key = transfer_key(hash);
  // A fetch of the same content replaces the running one; chunk lists still arriving in batches
  // stay, they serve the new fetch as well.
  end_transfer(key, false);
  FetchSettings fs{settings_.window_override, settings_.stall_timeout_ms, settings_.steal_after_ms};
  auto tr = std::make_unique<Transfer>(hash, dest, now_ms_, fs);
  tr->id = next_transfer_id_++;
  tr->capacity_of = [this](Transport* t) { return capacity_of(t); };
  transfers_[key] = std::move(tr);
  VO_LOG("request %.12s -> fanning out to %zu peer(s)\n", hash.c_str(), pool_.size());
  const std::vector<Transport*> peers = pool_;
  for (Transport* t : peers) send_content_request(t, hash);
}

// Collects a chunk list that arrives in batches, per peer and key so that two holders' batches do
// not mix. Messages with `more` 1, 1, 0 and 100, 100 and 50 entries give one list of 250; a single
// message with `more` 0 skips the buffer.
void Protocol::handle_chunk_hashes(Transport* t, const uint8_t* data, size_t len) {
  msg::ChunkHashes m = decode_chunk_hashes(data, len);
  auto it = transfers_.find(m.key);
  if (it == transfers_.end()) return;
  auto peer = pending_hashes_.find(t);
  const bool has_pending = peer != pending_hashes_.end() && peer->second.count(m.key);
  if (m.more == 0 && !has_pending) {
    chunk_hashes_now(t, m.key, std::move(m.entries));
    return;
  }
  auto& pending = pending_hashes_[t][m.key];
  pending.insert(pending.end(), m.entries.begin(), m.entries.end());
  // Exactly the limit still passes. Beyond it the peer's list is dropped without failing the
  // fetch, which another holder's list can still start.
  if (pending.size() > settings_.max_pending_hashes) {
    pending_hashes_[t].erase(m.key);
    return;
  }
  if (m.more != 0) {
    // A long list counts as progress, or tick_now() could end the fetch as stalled while batches
    // are still coming in.
    it->second->last_progress_ms = now_ms_;
    return;
  }
  // Moved out before the erase, which destroys the vector `pending` refers to.
  std::vector<msg::ChunkInfo> list = std::move(pending);
  pending_hashes_[t].erase(m.key);
  chunk_hashes_now(t, m.key, std::move(list));
}

size_t Protocol::pending_hash_entries() const {
  size_t n = 0;
  for (const auto& [t, lists] : pending_hashes_) {
    for (const auto& [key, list] : lists) n += list.size();
  }
  return n;
}

void Protocol::install_senders(Transfer& tr, const std::string& key) {
  tr.send_need = [this, key](Transport* t, const std::vector<uint64_t>& list) {
    send_to(t, msg::kChunkNeed, encode_chunk_need(key, list));
  };
  tr.send_cancel = [this, key](Transport* t, const std::vector<uint64_t>& list) {
    send_to(t, msg::kChunkCancel, encode_chunk_cancel(key, list));
  };
}

bool Protocol::open_table(Transfer& tr, const std::vector<msg::ChunkInfo>& list) {
  std::vector<ChunkSlot> slots(list.size());
  uint64_t offset = 0;
  // Chunks lie back to back: lengths 4, 4 and 2 get offsets 0, 4 and 8, and the final offset, 10,
  // is the file size. This relies on plausible_list() having ruled out overflow.
  for (size_t i = 0; i < list.size(); ++i) {
    slots[i] = ChunkSlot{list[i].hash, offset, list[i].length};
    offset += list[i].length;
  }
  tr.chunk_count = list.size();
  tr.have_table = true;
  tr.awaiting_hashes = false;
  return tr.file.open(tr.dest_path, std::move(slots), offset, tr.content_hash_hex, settings_.reorder_budget,
                      settings_.journal_dir);
}

// The first plausible list fixes the transfer's table. Later ones do not replace it: one with the
// same number of chunks adds its sender as a holder and runs the scheduler, one with another count
// is ignored.
void Protocol::chunk_hashes_now(Transport* t, const std::string& key, std::vector<msg::ChunkInfo> list) {
  auto it = transfers_.find(key);
  if (it == transfers_.end()) return;
  Transfer& tr = *it->second;
  if (tr.have_table) {
    if (list.size() != tr.chunk_count) return;
    if (tr.add_holder(t)) tr.last_progress_ms = now_ms_;
    tr.run_scheduler(now_ms_);
    return;
  }
  if (!plausible_list(list)) return;
  if (!open_table(tr, list)) {
    fail(key, "could not open " + tr.dest_path + kPartialSuffix);
    return;
  }
  tr.received_chunks = tr.file.received_chunks();
  tr.received_bytes = tr.file.received_bytes();
  std::vector<uint64_t> missing;
  // Only what the opened file lacks is requested: of 4 chunks with 0 and 2 present, `missing` is 1
  // and 3.
  for (uint64_t i = 0; i < tr.chunk_count; ++i) {
    if (!tr.file.has(i)) missing.push_back(i);
  }
  if (missing.empty()) {
    complete(key);
    return;
  }
  if (settings_.worker_threads > 0) start_pipeline(tr, key);
  install_senders(tr, key);
  tr.start(missing, t, now_ms_);
}

void Protocol::start_pipeline(Transfer& tr, const std::string& key) {
  if (!pool_threads_) pool_threads_ = std::make_unique<WorkerPool>(settings_.worker_threads);
  auto deliver = [this](PipelineResult&& r) {
    bool was_empty;
    {
      std::lock_guard<std::mutex> lock(results_mu_);
      was_empty = results_.empty();
      results_.push_back(std::move(r));
    }
    // Only a result that finds the queue empty wakes the owner: of three delivered before the next
    // poll, the first does, and that poll takes all three. The owner's code runs outside the lock.
    if (was_empty && on_worker_result) on_worker_result();
  };
  pipelines_[key] = std::make_shared<ChunkPipeline>(pool_threads_.get(), &tr.file, key, tr.id, std::move(deliver));
}

void Protocol::handle_chunk_data(Transport* t, const uint8_t* data, size_t len,
                                 std::shared_ptr<std::vector<uint8_t>> owner) {
  msg::ChunkData m = decode_chunk_data(data, len);
  auto it = transfers_.find(m.key);
  if (it == transfers_.end() || !it->second->have_table) return;
  Transfer& tr = *it->second;
  auto p = pipelines_.find(m.key);
  // Without a pipeline the chunk is written and accounted for right here; with one, its result
  // reaches apply_write() later through results_.
  if (p == pipelines_.end()) {
    const WriteResult r = tr.file.write_chunk(m.index, m.data, m.length);
    apply_write(m.key, t, m.index, r, tr.file.received_chunks(), tr.file.received_bytes());
    return;
  }
  // The cheap checks stay here so the workers only see chunks that can be right.
  const DownloadFile& f = tr.file;
  if (m.index >= f.slot_count() || m.length != f.slot(m.index).length) {
    const WriteResult r = WriteResult::rejected(
        m.index >= f.slot_count() ? "index out of range" : "length mismatch at " + std::to_string(m.index));
    apply_write(m.key, t, m.index, r, tr.received_chunks, tr.received_bytes);
    return;
  }
  const uint8_t* bytes = m.data;
  // The job can outlive this call but the bytes are borrowed, so the chunk is copied and `bytes`
  // pointed at the copy. With an owner, sharing it is enough.
  if (!owner) {
    owner = std::make_shared<std::vector<uint8_t>>(m.data, m.data + m.length);
    bytes = owner->data();
  }
  std::shared_ptr<ChunkPipeline> pipeline = p->second;
  pipeline->submit(t, m.index, owner, bytes, m.length);
  pipeline->throttle(kMaxPipelineBytes);
}

// Takes the outcome of a write, inline or from a worker. The counters are the file's totals and
// replace the transfer's. A fatal result ends the whole fetch, another failure only rejects this
// chunk from this peer.
void Protocol::apply_write(const std::string& key, Transport* from, uint64_t index, const WriteResult& r,
                           uint64_t received_chunks, uint64_t received_bytes) {
  auto it = transfers_.find(key);
  if (it == transfers_.end()) return;
  Transfer& tr = *it->second;
  if (r.ok) {
    tr.received_chunks = received_chunks;
    tr.received_bytes = received_bytes;
    tr.chunk_accepted(from, index, now_ms_);
    if (transfers_.count(key) && tr.received_chunks == tr.chunk_count) complete(key);
    return;
  }
  if (r.fatal) {
    fail(key, r.reason);
    return;
  }
  tr.chunk_rejected(from, index, now_ms_);
}

// Ends a transfer without telling the owner; complete(), fail() and cancel_now() do that
// afterwards. An unknown key is a no-op, as on a first fetch. The pipeline must close first
// because it points to the transfer's file.
void Protocol::end_transfer(const std::string& key, bool drop_pending) {
  auto p = pipelines_.find(key);
  if (p != pipelines_.end()) {
    p->second->close();
    pipelines_.erase(p);
  }
  if (drop_pending) {
    for (auto& [t, lists] : pending_hashes_) lists.erase(key);
  }
  transfers_.erase(key);
}

void Protocol::complete(const std::string& key) {
  auto it = transfers_.find(key);
  if (it == transfers_.end()) return;
  Transfer& tr = *it->second;
  auto p = pipelines_.find(key);
  if (p != pipelines_.end()) {
    p->second->close();
    pipelines_.erase(p);
  }
  const WriteResult r = tr.file.finalize();
  if (!r.ok) {
    fail(key, r.reason);
    return;
  }
  // Copied because end_transfer() destroys `tr`; the callbacks run last and find the transfer
  // already gone.
  const std::string hash = tr.content_hash_hex;
  const std::string dest = tr.dest_path;
  const uint64_t total = tr.file.total_size();
  end_transfer(key);
  if (on_progress) on_progress(hash, total, total);
  if (on_fetched) on_fetched(hash, dest);
}

void Protocol::fail(const std::string& key, const std::string& reason) {
  auto it = transfers_.find(key);
  if (it == transfers_.end()) return;
  const std::string hash = it->second->content_hash_hex;
  end_transfer(key);
  if (on_failed) on_failed(hash, reason);
}

void Protocol::cancel_now(const std::string& hash, bool discard) {
  const std::string key = transfer_key(hash);
  auto it = transfers_.find(key);
  if (it == transfers_.end()) return;
  Transfer& tr = *it->second;
  tr.active = false;
  // Each peer is sent its own assigned indices, before end_transfer() destroys the assignments.
  for (const auto& [t, indices] : tr.assignments()) send_to(t, msg::kChunkCancel, encode_chunk_cancel(key, indices));
  const std::string dest = tr.dest_path;
  end_transfer(key);
  // Files are unlinked only after the transfer that had them open is gone. The result is ignored,
  // as a fetch still without a chunk list has opened none.
  if (discard) {
    ::unlink((dest + kPartialSuffix).c_str());
    if (!settings_.journal_dir.empty()) ::unlink((settings_.journal_dir + "/" + journal_file_name(dest)).c_str());
  }
  if (on_failed) on_failed(hash, "cancelled");
}

void Protocol::report_progress(Transfer& tr, bool force) {
  if (!on_progress || !tr.have_table) return;
  // With an interval of 100 and a report at 1000, a tick at 1099 is skipped and one at 1100
  // reports. `force` lifts this test but not the one for unchanged bytes.
  if (!force && now_ms_ < tr.last_report_ms + settings_.progress_interval_ms) return;
  if (tr.received_bytes == tr.last_reported_bytes) return;
  tr.last_report_ms = now_ms_;
  tr.last_reported_bytes = tr.received_bytes;
  on_progress(tr.content_hash_hex, tr.received_bytes, tr.file.total_size());
}

void Protocol::tick_now(uint64_t now) {
  now_ms_ = now;
  retry_parked();
  // Collected first, because fail() erases from transfers_, which the loop is walking.
  std::vector<std::pair<std::string, std::string>> doomed;
  for (auto& [key, trp] : transfers_) {
    Transfer& tr = *trp;
    if (tr.stalled || tr.holders_gone) {
      doomed.emplace_back(key, "stalled: no progress");
    } else if (tr.active) {
      if (tr.missing.empty()) continue;
      // With a timeout of 30000 and progress at 1000, ticks up to 31000 still schedule and one at
      // 31001 ends the fetch.
      if (elapsed(now, tr.last_progress_ms) <= tr.settings.stall_timeout_ms) {
        tr.run_scheduler(now);
        if (tr.holders_gone) doomed.emplace_back(key, "every holder disconnected");
      } else {
        tr.stalled = true;
        doomed.emplace_back(key, "stalled: no progress");
      }
    } else if (tr.awaiting_hashes && elapsed(now, tr.last_progress_ms) > tr.settings.stall_timeout_ms) {
      tr.stalled = true;
      doomed.emplace_back(key, "stalled: no progress");
    }
  }
  for (const auto& [key, reason] : doomed) fail(key, reason);
  // Runs after the failures, so ended fetches report nothing more. A fetch or cancel from
  // on_progress is queued by enter() and cannot disturb this loop.
  for (auto& [key, trp] : transfers_) report_progress(*trp, false);
}

void Protocol::remove_fetching(Transport* t) {
  for (size_t i = 0; i < pool_.size(); ++i) {
    if (pool_[i] == t) {
      pool_.erase(pool_.begin() + static_cast<long>(i));
      break;
    }
  }
  pool_count_.store(pool_.size(), std::memory_order_relaxed);
  pending_hashes_.erase(t);
  std::vector<std::string> doomed;
  for (auto& [key, tr] : transfers_) {
    tr->remove_holder(t, now_ms_);
    // A fetch with no chunk list yet survives while another peer remains that may still send one;
    // once the pool is empty it fails.
    if (tr->holders_gone || (!tr->have_table && pool_.empty())) doomed.push_back(key);
  }
  for (const std::string& key : doomed) fail(key, "every holder disconnected");
}

}  // namespace vaeloverlay
