#pragma once

// What the VaelOverlay node shares with the attached peer's network thread: the content index,
// the protocol engine and one OverlayTransport per peer. The node holds the core through a
// shared pointer and every closure it posts to the network thread holds one too, so a detach
// that was not confirmed in time can never free the engine or the transports under the network
// thread: whoever lets go last frees them.
//
// Threads: the engine and the transports are used by one thread at a time (the network thread
// while attached, the node's thread otherwise). peer_count() and the poster may be used from
// any thread.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "overlay/content_index.h"
#include "overlay/event_queue.h"
#include "overlay/overlay_transport.h"
#include "overlay/protocol.h"

namespace corvane {

class OverlayCore : public std::enable_shared_from_this<OverlayCore> {
 public:
  using Task = std::function<void()>;
  // Queues a task for the thread that owns the engine.
  using Poster = std::function<void(Task)>;
  using ErrorReporter = std::function<void(const std::string& text)>;

  explicit OverlayCore(std::shared_ptr<vaeloverlay::EventQueue> events);
  ~OverlayCore();
  OverlayCore(const OverlayCore&) = delete;
  OverlayCore& operator=(const OverlayCore&) = delete;

  // Before the core is shared: loads storage_dir + "/overlay-index.log"; false when it cannot.
  bool load_index(const std::string& storage_dir);
  // Before the core is shared: the engine, reporting into the event queue.
  void create_engine(vaeloverlay::ProtocolSettings settings);

  // On the engine's thread.
  void udx_add_peer(int32_t peer_id, Protomux* mux);
  void drop_peer(int32_t peer_id);
  // Removes every transport in peer-id order (detach).
  void remove_all_transports();
  // The newest tick time the node asked for; queue_tick answers whether a tick task must be
  // posted (one is not already waiting).
  bool queue_tick(uint64_t now_ms);
  void run_queued_tick();

  // Any thread.
  size_t peer_count() const { return engine ? engine->pool_size() : 0; }
  // Where the workers' results are sent to be applied; empty while the node's own thread runs
  // the engine (its ticks apply them).
  void set_poster(Poster poster);

  ErrorReporter report_error;
  OverlayTransport::Hooks transport_hooks;

  vaeloverlay::ContentIndex index;
  std::unique_ptr<vaeloverlay::Protocol> engine;
  std::map<int32_t, std::unique_ptr<OverlayTransport>> transports;

 private:
  void _join_pool(OverlayTransport* t);
  void _on_worker_result();
  void _remove(std::map<int32_t, std::unique_ptr<OverlayTransport>>::iterator it);

  // Declared before the engine: its worker threads use them until it is gone.
  std::mutex poster_mu_;
  Poster poster_;
  std::shared_ptr<vaeloverlay::EventQueue> events_;
  std::atomic<uint64_t> tick_ms_{0};
  std::atomic<bool> tick_queued_{false};
};

// Tracks the tasks one node posted to one network thread, which runs them in posting order: a
// task's completion means every earlier task has run as well.
class PostedWork {
 public:
  // Numbers the next task; its wrapper calls finish(number) when it has run.
  uint64_t next() { return ++posted_; }
  void finish(uint64_t number);
  // Waits until task `number` has run, for at most timeout_ms; answers whether it has.
  bool wait_for(uint64_t number, uint64_t timeout_ms);
  // Every task posted so far has run.
  bool idle() const { return done_.load(std::memory_order_acquire) >= posted_; }

 private:
  uint64_t posted_ = 0;  // the posting thread only
  std::atomic<uint64_t> done_{0};
  std::mutex mu_;
  std::condition_variable cv_;
};

}  // namespace corvane
