/*
 * Serialises the engine's work and routes messages to their handlers. Public calls that change
 * state wrap their work in a closure for enter(), which runs it at once or, inside another call,
 * queues it until that one is done. The outermost call first applies what the workers left in
 * results_, which they share with the engine under results_mu_. Handlers can therefore walk the
 * transfer and peer maps while sending, since a nested call changes them only later.
 */
#include "overlay/protocol.h"

#include "common/log.h"
#include "overlay/worker_pool.h"

namespace vaeloverlay {

Protocol::Protocol(ContentIndex* index, ProtocolSettings settings) : index_(index), settings_(std::move(settings)) {
  resolver = [this](const std::string& hash, ContentLocation* out) { return index_ && index_->resolve(hash, out); };
}

Protocol::~Protocol() {
  // Workers deliver through results_mu_, which is declared after pool_threads_ and would otherwise
  // be destroyed before it. So the pipelines and then the pool are shut down here, while the mutex
  // still exists.
  for (auto& [key, pipeline] : pipelines_) pipeline->close();
  pipelines_.clear();
  pool_threads_.reset();
}

void Protocol::enter(Transport* t, bool removal, std::function<void()> f) {
  if (depth_ > 0) {
    deferred_.push_back(Deferred{t, removal, std::move(f)});
    return;
  }
  ++depth_;
  apply_worker_results();
  f();
  while (!deferred_.empty()) {
    Deferred d = std::move(deferred_.front());
    deferred_.pop_front();
    // Calls queued for a transport that has since been removed are void.
    if (!d.removal && d.transport && dead_.count(d.transport)) continue;
    d.fn();
    // With dispatch(t), remove(t), add(t) queued, the dispatch is skipped, the removal runs and
    // lifts the mark, and the add runs: a new transport at the same address is not taken for the
    // dead one.
    if (d.removal) dead_.erase(d.transport);
  }
  --depth_;
  dead_.clear();
}

bool Protocol::send_to(Transport* t, uint8_t type, std::vector<uint8_t> payload) {
  // A dead transport may already be destroyed, so its pointer is only compared, not followed.
  if (!t || dead_.count(t)) return false;
  return t->send(type, std::move(payload));
}

uint32_t Protocol::capacity_of(Transport* t) const {
  if (!t || dead_.count(t)) return 0;
  return t->capacity_hint();
}

void Protocol::fetch(const std::string& content_hash, const std::string& dest_path) {
  enter(nullptr, false, [=, this] { fetch_now(normalize_hash_text(content_hash), dest_path); });
}

void Protocol::cancel(const std::string& content_hash, bool discard) {
  enter(nullptr, false, [=, this] { cancel_now(normalize_hash_text(content_hash), discard); });
}

void Protocol::serve(const std::string& content_hash, const std::string& file_path) {
  enter(nullptr, false, [=, this] { serve_now(normalize_hash_text(content_hash), file_path); });
}

void Protocol::tick(uint64_t now_ms) {
  enter(nullptr, false, [=, this] { tick_now(now_ms); });
}

void Protocol::add_transport(Transport* t) {
  enter(t, false, [=, this] {
    for (Transport* p : pool_) {
      if (p == t) return;
    }
    pool_.push_back(t);
    pool_count_.store(pool_.size(), std::memory_order_relaxed);
    // The newcomer is asked for each running fetch, even one that has its chunk list, so that it
    // can join as a further holder.
    for (const auto& [key, tr] : transfers_) {
      VO_LOG("peer joined; re-sending in-flight request %.12s\n", tr->content_hash_hex.c_str());
      send_content_request(t, tr->content_hash_hex);
    }
  });
}

void Protocol::remove_transport(Transport* t) {
  // Nothing may reach the transport any more, even from a send that is under way right now.
  if (depth_ > 0) dead_.insert(t);
  enter(t, true, [=, this] {
    remove_fetching(t);
    remove_serving(t);
  });
}

void Protocol::on_drain(Transport* t) {
  enter(t, false, [=, this] {
    blocked_.erase(t);
    pump(t);
  });
}

void Protocol::dispatch(Transport* t, uint8_t type, const uint8_t* data, size_t len) {
  if (depth_ > 0) {
    // A delivery from inside one of our own sends: the bytes are only borrowed, so keep a copy.
    dispatch(t, type, std::vector<uint8_t>(data, data + len));
    return;
  }
  // At depth 0 enter() runs the closure before it returns, so the borrowed bytes stay valid
  // without a copy; the null owner tells the chunk handler to copy what it keeps.
  enter(t, false, [=, this] { dispatch_now(t, type, data, len, nullptr); });
}

void Protocol::dispatch(Transport* t, uint8_t type, std::vector<uint8_t> payload) {
  // Shared, because std::function needs a copyable closure and because a worker may keep the
  // payload after dispatch_now() has returned.
  auto owner = std::make_shared<std::vector<uint8_t>>(std::move(payload));
  enter(t, false, [=, this] { dispatch_now(t, type, owner->data(), owner->size(), owner); });
}

void Protocol::dispatch_now(Transport* t, uint8_t type, const uint8_t* data, size_t len,
                            std::shared_ptr<std::vector<uint8_t>> owner) {
  switch (type) {
    case msg::kChunkHashes:
      handle_chunk_hashes(t, data, len);
      break;
    case msg::kChunkNeed:
      handle_chunk_need(t, data, len);
      break;
    case msg::kChunkData:
      handle_chunk_data(t, data, len, std::move(owner));
      break;
    case msg::kChunkCancel:
      handle_chunk_cancel(t, data, len);
      break;
    case msg::kContentRequest:
      handle_content_request(t, data, len);
      break;
    default:
      break;
  }
}

void Protocol::on_chunk_hashes(Transport* t, const std::string& key, uint8_t, std::vector<msg::ChunkInfo> list) {
  enter(t, false, [this, t, key, list = std::move(list)]() mutable { chunk_hashes_now(t, key, std::move(list)); });
}

void Protocol::poll_workers() {
  enter(nullptr, false, [] {});
}

void Protocol::drain_workers() {
  // From inside an entry point the results could not be applied until it returns.
  if (!pool_threads_ || depth_ > 0) return;
  // Applying results can bring in new chunks through synchronous sends, so this repeats until the
  // workers are idle and nothing is left to apply.
  for (;;) {
    pool_threads_->wait_until([this] {
      for (const auto& [key, p] : pipelines_) {
        if (!p->idle()) return false;
      }
      return true;
    });
    {
      std::lock_guard<std::mutex> lock(results_mu_);
      if (results_.empty()) return;
    }
    poll_workers();
  }
}

void Protocol::apply_worker_results() {
  std::vector<PipelineResult> batch;
  {
    std::lock_guard<std::mutex> lock(results_mu_);
    batch.swap(results_);
  }
  for (PipelineResult& r : batch) {
    auto it = transfers_.find(r.key);
    // A refetch of the same content reuses the key with a new id: results of transfer 1 are
    // dropped once transfer 2 holds the key.
    if (it == transfers_.end() || it->second->id != r.transfer_id) continue;
    apply_write(r.key, r.from, r.index, r.result, r.received_chunks, r.received_bytes);
  }
}

const Transfer* Protocol::find_transfer(const std::string& content_hash) const {
  auto it = transfers_.find(transfer_key(normalize_hash_text(content_hash)));
  return it == transfers_.end() ? nullptr : it->second.get();
}

size_t Protocol::queued_jobs(Transport* t) const {
  auto it = jobs_.find(t);
  return it == jobs_.end() ? 0 : it->second.size();
}

}  // namespace vaeloverlay
