/*
 * Runs posted tasks on one thread, which takes the whole queue at a time and executes it with the
 * lock released, so a task may post further ones. Slots and the pump belong to that thread: other
 * callers reach them by posting a task, and stop() touches them only after the join.
 */
#include "fake_network.h"

#include <chrono>

namespace corvane::overlay_test {

class FakeNetworkThread::Network : public OverlayNetwork {
 public:
  Network(FakeNetworkThread* thread, int slot) : thread_(thread), slot_(slot) {}
  void post(Task task) override { thread_->post(std::move(task)); }
  void set_mux_callbacks(MuxReady mux_ready, PeerGone peer_gone) override {
    thread_->set_callbacks(slot_, std::move(mux_ready), std::move(peer_gone));
  }

 private:
  FakeNetworkThread* thread_;
  int slot_;
};

// The thread is the last member declared, so the mutex, queue and flags exist before loop() first
// uses them.
FakeNetworkThread::FakeNetworkThread() : thread_([this] { loop(); }) {}

FakeNetworkThread::~FakeNetworkThread() { stop(); }

std::unique_ptr<OverlayNetwork> FakeNetworkThread::network(int slot) { return std::make_unique<Network>(this, slot); }

void FakeNetworkThread::post(Task task) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    tasks_.push_back(std::move(task));
  }
  cv_.notify_all();
}

// Must not be called on the network thread itself, which would wait for its own task. While the
// thread is held, the caller blocks until release().
void FakeNetworkThread::run(const std::function<void()>& f) {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  post([&] {
    f();
    std::lock_guard<std::mutex> lock(m);
    done = true;
    // Notifying under the lock matters: m and cv live on the caller's stack and could be gone as
    // soon as the waiter sees done.
    cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(m);
  cv.wait(lock, [&] { return done; });
}

void FakeNetworkThread::set_pump(std::function<void()> pump) {
  run([&] { pump_ = std::move(pump); });
}

void FakeNetworkThread::set_callbacks(int slot, OverlayNetwork::MuxReady ready, OverlayNetwork::PeerGone gone) {
  auto pair = std::make_shared<std::pair<OverlayNetwork::MuxReady, OverlayNetwork::PeerGone>>(std::move(ready),
                                                                                              std::move(gone));
  post([this, slot, pair] {
    Slot& s = slots_[slot];
    s.mux_ready = std::move(pair->first);
    s.peer_gone = std::move(pair->second);
    if (!s.mux_ready) return;
    // Multiplexers that became ready before the callbacks were set are reported now, so the order
    // of the two does not matter.
    for (auto& [id, mux] : s.muxes) s.mux_ready(id, mux);
  });
}

void FakeNetworkThread::mux_ready(int slot, int32_t peer_id, Protomux* mux) {
  post([this, slot, peer_id, mux] {
    Slot& s = slots_[slot];
    s.muxes[peer_id] = mux;
    if (s.mux_ready) s.mux_ready(peer_id, mux);
  });
}

void FakeNetworkThread::peer_gone(int slot, int32_t peer_id) {
  post([this, slot, peer_id] {
    Slot& s = slots_[slot];
    s.muxes.erase(peer_id);
    if (s.peer_gone) s.peer_gone(peer_id);
  });
}

void FakeNetworkThread::hold() {
  std::lock_guard<std::mutex> lock(mu_);
  held_ = true;
}

void FakeNetworkThread::release() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    held_ = false;
  }
  cv_.notify_all();
}

void FakeNetworkThread::stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    held_ = false;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
  // Leftover tasks are moved out under the lock but destroyed without it, because destroying what
  // they captured may run code that calls post().
  std::deque<Task> left;
  {
    std::lock_guard<std::mutex> lock(mu_);
    left.swap(tasks_);
  }
  left.clear();
  slots_.clear();
  pump_ = nullptr;
}

void FakeNetworkThread::loop() {
  for (;;) {
    std::deque<Task> batch;
    {
      std::unique_lock<std::mutex> lock(mu_);
      // The wait also ends after a millisecond with an empty queue; the batch is then empty and
      // just the pump runs.
      cv_.wait_for(lock, std::chrono::milliseconds(1), [this] { return stopping_ || (!held_ && !tasks_.empty()); });
      if (stopping_) return;
      if (held_) continue;
      batch.swap(tasks_);
    }
    for (Task& t : batch) {
      if (t) t();
    }
    batch.clear();
    if (pump_) pump_();
  }
}

}  // namespace corvane::overlay_test
