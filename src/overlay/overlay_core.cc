/*
 * Ties the protocol engine to the peers' multiplexers: it keeps a transport per peer, turns engine
 * callbacks into queued events, and brings worker results and ticks to the thread that runs the
 * engine. create_engine has to come before peers are added, because without an engine they are
 * ignored. A transport enters the engine's pool through the callback given at its construction,
 * and is taken out of the engine before it is destroyed. PostedWork separately lets a posting
 * thread wait for its tasks by number.
 */
#include "overlay/overlay_core.h"

#include <chrono>

#include "common/log.h"

namespace corvane {

using vaeloverlay::OverlayEvent;

OverlayCore::OverlayCore(std::shared_ptr<vaeloverlay::EventQueue> events) : events_(std::move(events)) {}

OverlayCore::~OverlayCore() {
  // Transports first: they still point at the engine.
  transports.clear();
  // Done in the body, while the poster, its mutex and the event queue still exist for the workers.
  // The engine points at the index, so the index closes after it.
  engine.reset();
  index.close();
}

bool OverlayCore::load_index(const std::string& storage_dir) {
  return index.load(storage_dir + vaeloverlay::kIndexLogName);
}

void OverlayCore::create_engine(vaeloverlay::ProtocolSettings settings) {
  engine = std::make_unique<vaeloverlay::Protocol>(&index, std::move(settings));
  // The event closures own a share of the queue and so do not depend on the core's members.
  std::shared_ptr<vaeloverlay::EventQueue> events = events_;
  engine->on_fetched = [events](const std::string& hash, const std::string& dest) {
    events->push(OverlayEvent::fetched(hash, dest));
  };
  engine->on_failed = [events](const std::string& hash, const std::string& reason) {
    events->push(OverlayEvent::failed(hash, reason));
  };
  engine->on_progress = [events](const std::string& hash, uint64_t received, uint64_t total) {
    events->push(OverlayEvent::progress(hash, received, total));
  };
  // A shared pointer here would make the core own itself through the engine, and it would never be
  // freed.
  engine->on_worker_result = [this] { _on_worker_result(); };
}

void OverlayCore::set_poster(Poster poster) {
  std::lock_guard<std::mutex> lock(poster_mu_);
  poster_ = std::move(poster);
}

// On a worker thread. The task holds only a weak reference, so a worker never keeps the core
// alive (and never becomes the thread that frees it).
void OverlayCore::_on_worker_result() {
  std::weak_ptr<OverlayCore> weak = weak_from_this();
  // The poster runs under the lock, so once set_poster returns, the old poster is no longer being
  // called. A poster must not call set_poster itself, or it would deadlock.
  std::lock_guard<std::mutex> lock(poster_mu_);
  if (!poster_) return;
  poster_([weak] {
    if (std::shared_ptr<OverlayCore> core = weak.lock(); core && core->engine) core->engine->poll_workers();
  });
}

bool OverlayCore::queue_tick(uint64_t now_ms) {
  tick_ms_.store(now_ms, std::memory_order_relaxed);
  // If a call with 100 answers true and one with 150 follows before the task runs, the second
  // answers false and the single task ticks with 150.
  return !tick_queued_.exchange(true, std::memory_order_acq_rel);
}

void OverlayCore::run_queued_tick() {
  // Cleared before ticking, so a request made during the tick posts a new task and is not lost.
  tick_queued_.store(false, std::memory_order_release);
  if (engine) engine->tick(tick_ms_.load(std::memory_order_relaxed));
}

void OverlayCore::_join_pool(OverlayTransport* t) {
  CVP_LOG("[overlay] channel open, joining pool\n");
  if (engine) engine->add_transport(t);
}

void OverlayCore::udx_add_peer(int32_t peer_id, Protomux* mux) {
  CVP_LOG("[overlay] on_mux_ready peer=%d mux=%p proto=%p\n", peer_id, static_cast<void*>(mux),
          static_cast<void*>(engine.get()));
  if (!engine || !mux) return;
  auto existing = transports.find(peer_id);
  if (existing != transports.end()) {
    // A transport keeps its multiplexer while its channel exists. Without one it may be left
    // over from a connection whose end we were not told (a new multiplexer can even reuse the
    // old address), so it is replaced.
    if (existing->second->mux() == mux && existing->second->has_channel()) return;
    _remove(existing);
  }
  auto t = std::make_unique<OverlayTransport>(
      mux, engine.get(), std::to_string(peer_id), [this](OverlayTransport* ot) { _join_pool(ot); }, transport_hooks);
  if (t->slot_mismatch()) {
    if (report_error) {
      report_error("VaelOverlay: slot-order mismatch on peer " + std::to_string(peer_id) + " — refusing the channel");
    }
    // The transport is destroyed on return, so the engine must let go of it first.
    engine->remove_transport(t.get());
    return;
  }
  // Read now, because the move on the next line empties t.
  const bool ready = t->channel_open();
  transports[peer_id] = std::move(t);
  CVP_LOG("[overlay] peer=%d channel %s\n", peer_id, ready ? "ready at attach" : "not ready yet, waiting on pair()");
}

void OverlayCore::drop_peer(int32_t peer_id) {
  auto it = transports.find(peer_id);
  if (it != transports.end()) _remove(it);
}

void OverlayCore::_remove(std::map<int32_t, std::unique_ptr<OverlayTransport>>::iterator it) {
  // Ownership leaves the map first, which keeps the transport alive until the engine has dropped
  // it; it is freed when this function returns.
  std::unique_ptr<OverlayTransport> t = std::move(it->second);
  transports.erase(it);
  if (engine) engine->remove_transport(t.get());
}

void OverlayCore::remove_all_transports() {
  while (!transports.empty()) _remove(transports.begin());
}

void PostedWork::finish(uint64_t number) {
  {
    // Storing under the mutex keeps a waiter from missing the change between its check and its
    // sleep.
    std::lock_guard<std::mutex> lock(mu_);
    // done_ only grows: after finish(3), finish(2) leaves it at 3.
    if (number > done_.load(std::memory_order_relaxed)) done_.store(number, std::memory_order_release);
  }
  cv_.notify_all();
}

bool PostedWork::wait_for(uint64_t number, uint64_t timeout_ms) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                      [&] { return done_.load(std::memory_order_acquire) >= number; });
}

}  // namespace corvane
