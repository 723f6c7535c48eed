#pragma once

// vaeloverlay::Protocol, the overlay's protocol engine: the fetching side (fetch, chunk lists,
// the per-holder scheduler, chunk data, stalls and holder loss, cancel and progress) and the
// serving side (serve, parked content requests, per-peer job queues pumped with back-pressure,
// cancels). Peers appear as Transport objects.
//
// Threading: every entry point runs on one thread at a time (the engine's thread). A call that
// reaches back into the engine from inside one of its own sends (a transport that delivers or
// drains synchronously) is queued and run when the outer call returns. With worker_threads > 0,
// chunk verification and disk writes run on an internal pool; their results come back on the
// engine's thread through poll_workers() (also run by every entry point), and on_worker_result
// (called on a worker thread) tells the owner to schedule such a poll.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "overlay/chunk_pipeline.h"
#include "overlay/content_index.h"
#include "overlay/messages.h"
#include "overlay/transfer.h"
#include "overlay/transport.h"

namespace vaeloverlay {

struct ProtocolSettings {
  uint32_t window_override = 0;
  uint64_t stall_timeout_ms = 30000;
  int64_t steal_after_ms = 2000;
  uint64_t reorder_budget = 16777216;
  std::string journal_dir;
  uint64_t max_pending_hashes = 16777216;
  std::string request_text;
  size_t hashes_per_message = kHashesPerMessage;
  size_t park_limit = 64;
  uint64_t park_ttl_ms = 20000;
  // Our tuning: threads that verify and write received chunks; 0 does it inline on the engine's
  // thread.
  unsigned worker_threads = 0;
  // Our tuning: progress reports per fetch at most this often.
  uint64_t progress_interval_ms = 100;
};

struct ServeJob {
  std::string key;
  std::string path;
  std::vector<uint64_t> indices;
  uint64_t cursor = 0;
};

struct ParkedRequest {
  Transport* transport = nullptr;
  std::string content_hash;
  uint64_t deadline_ms = 0;
};

class Protocol {
 public:
  using Fetched = std::function<void(const std::string& content_hash, const std::string& dest_path)>;
  using Failed = std::function<void(const std::string& content_hash, const std::string& reason)>;
  using Progress = std::function<void(const std::string& content_hash, uint64_t received_bytes, uint64_t total_bytes)>;
  using Resolver = std::function<bool(const std::string& content_hash, ContentLocation* out)>;

  // The index is borrowed; the resolver starts as its lookup.
  explicit Protocol(ContentIndex* index, ProtocolSettings settings = {});
  ~Protocol();
  Protocol(const Protocol&) = delete;
  Protocol& operator=(const Protocol&) = delete;

  ProtocolSettings& settings() { return settings_; }

  Fetched on_fetched;
  Failed on_failed;
  Progress on_progress;
  Resolver resolver;
  // Called on a worker thread when results wait for poll_workers(); must be thread-safe.
  std::function<void()> on_worker_result;

  // Commands.
  void fetch(const std::string& content_hash, const std::string& dest_path);
  // Stops a fetch at once: its requests are withdrawn with chunkCancel, its file is closed and
  // kept (or deleted with discard), and it ends with on_failed(hash, "cancelled").
  void cancel(const std::string& content_hash, bool discard);
  void serve(const std::string& content_hash, const std::string& file_path);
  void tick(uint64_t now_ms);

  // Peers.
  void add_transport(Transport* t);
  void remove_transport(Transport* t);
  void on_drain(Transport* t);
  void dispatch(Transport* t, uint8_t type, const uint8_t* data, size_t len);
  void dispatch(Transport* t, uint8_t type, std::vector<uint8_t> payload);
  void on_chunk_hashes(Transport* t, const std::string& key, uint8_t size_class, std::vector<msg::ChunkInfo> list);

  // Applies results of the worker threads.
  void poll_workers();
  // Blocks until the workers are idle, then applies their results (tests and shutdown).
  void drain_workers();

  // Peers with an open channel; safe to read from any thread.
  size_t pool_size() const { return pool_count_.load(std::memory_order_relaxed); }
  uint64_t now_ms() const { return now_ms_; }
  size_t transfer_count() const { return transfers_.size(); }
  const Transfer* find_transfer(const std::string& content_hash) const;
  size_t parked_count() const { return parked_.size(); }
  size_t queued_jobs(Transport* t) const;
  // Withdrawn requests remembered for a peer.
  size_t cancelled_count(Transport* t) const;
  // Entries of chunk lists still arriving in batches, over every peer and key.
  size_t pending_hash_entries() const;
  bool is_blocked(Transport* t) const { return blocked_.count(t) > 0; }

 private:
  struct Deferred {
    Transport* transport = nullptr;
    bool removal = false;
    std::function<void()> fn;
  };

  // Runs f now, or after the current entry point when called from inside one.
  void enter(Transport* t, bool removal, std::function<void()> f);
  bool send_to(Transport* t, uint8_t type, std::vector<uint8_t> payload);
  uint32_t capacity_of(Transport* t) const;
  void dispatch_now(Transport* t, uint8_t type, const uint8_t* data, size_t len,
                    std::shared_ptr<std::vector<uint8_t>> owner);

  // Fetching.
  void fetch_now(const std::string& hash, const std::string& dest);
  void cancel_now(const std::string& hash, bool discard);
  void tick_now(uint64_t now);
  void handle_chunk_hashes(Transport* t, const uint8_t* data, size_t len);
  void handle_chunk_data(Transport* t, const uint8_t* data, size_t len, std::shared_ptr<std::vector<uint8_t>> owner);
  void chunk_hashes_now(Transport* t, const std::string& key, std::vector<msg::ChunkInfo> list);
  bool open_table(Transfer& tr, const std::vector<msg::ChunkInfo>& list);
  void start_pipeline(Transfer& tr, const std::string& key);
  void apply_write(const std::string& key, Transport* from, uint64_t index, const WriteResult& r,
                   uint64_t received_chunks, uint64_t received_bytes);
  void complete(const std::string& key);
  void fail(const std::string& key, const std::string& reason);
  void end_transfer(const std::string& key, bool drop_pending = true);
  void report_progress(Transfer& tr, bool force);
  void install_senders(Transfer& tr, const std::string& key);
  void send_content_request(Transport* t, const std::string& hash);
  void remove_fetching(Transport* t);
  void apply_worker_results();

  // Serving.
  void serve_now(const std::string& hash, const std::string& path);
  bool attempt_serve(Transport* t, const std::string& hash);
  void handle_content_request(Transport* t, const uint8_t* data, size_t len);
  void handle_chunk_need(Transport* t, const uint8_t* data, size_t len);
  void handle_chunk_cancel(Transport* t, const uint8_t* data, size_t len);
  void retry_parked();
  void pump(Transport* t);
  bool pump_job(Transport* t, ServeJob& job, const std::vector<ChunkSpan>& list, int fd);
  void remove_serving(Transport* t);

  ContentIndex* index_;
  ProtocolSettings settings_;
  uint64_t now_ms_ = 0;

  // Fetching state.
  std::vector<Transport*> pool_;
  std::atomic<size_t> pool_count_{0};
  std::map<std::string, std::unique_ptr<Transfer>> transfers_;
  std::map<Transport*, std::map<std::string, std::vector<msg::ChunkInfo>>> pending_hashes_;

  // Serving state.
  std::vector<ParkedRequest> parked_;
  std::map<std::string, std::string> served_;
  std::map<Transport*, std::set<std::string>> served_keys_;
  std::map<Transport*, std::deque<ServeJob>> jobs_;
  std::map<Transport*, size_t> queued_indices_;
  std::set<Transport*> pumping_;
  std::set<Transport*> blocked_;
  std::map<Transport*, std::set<std::pair<std::string, uint64_t>>> cancelled_;

  // Re-entry guard.
  int depth_ = 0;
  std::deque<Deferred> deferred_;
  std::unordered_set<Transport*> dead_;

  // Worker threads (only when worker_threads > 0).
  std::unique_ptr<WorkerPool> pool_threads_;
  std::map<std::string, std::shared_ptr<ChunkPipeline>> pipelines_;
  uint64_t next_transfer_id_ = 1;
  std::mutex results_mu_;
  std::vector<PipelineResult> results_;
};

}  // namespace vaeloverlay
