#pragma once

// A stand-in for the network threads of peers' transports: one real thread that runs posted
// tasks in order, and any number of transports on it, each with its own multiplexer callbacks
// and ready multiplexers. Every millisecond (and after each batch of tasks) the thread runs the
// pump, e.g. a queued MuxLink moving frames. The thread can be held, as a busy network thread
// would be. Tasks left when it stops are destroyed without running, as a transport does.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "overlay/overlay_network.h"

namespace corvane::overlay_test {

class FakeNetworkThread {
 public:
  using Task = OverlayNetwork::Task;

  FakeNetworkThread();
  ~FakeNetworkThread();
  FakeNetworkThread(const FakeNetworkThread&) = delete;
  FakeNetworkThread& operator=(const FakeNetworkThread&) = delete;

  // An OverlayNetwork for transport `slot` (any number); it may outlive nothing but this thread.
  std::unique_ptr<OverlayNetwork> network(int slot);

  void post(Task task);
  // Runs f on the thread after everything posted so far and waits for it.
  void run(const std::function<void()>& f);
  // Reports on the thread that a peer's multiplexer is ready, or that the peer is gone.
  void mux_ready(int slot, int32_t peer_id, Protomux* mux);
  void peer_gone(int slot, int32_t peer_id);
  // What runs on the thread after each batch of tasks and every millisecond.
  void set_pump(std::function<void()> pump);

  // While held, nothing runs on the thread.
  void hold();
  void release();
  // Stops the thread; tasks still queued are destroyed unrun.
  void stop();

 private:
  struct Slot {
    OverlayNetwork::MuxReady mux_ready;
    OverlayNetwork::PeerGone peer_gone;
    std::map<int32_t, Protomux*> muxes;
  };
  class Network;

  void set_callbacks(int slot, OverlayNetwork::MuxReady ready, OverlayNetwork::PeerGone gone);
  void loop();

  std::map<int, Slot> slots_;   // thread only
  std::function<void()> pump_;  // thread only
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Task> tasks_;
  bool held_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace corvane::overlay_test
