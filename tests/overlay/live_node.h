#pragma once

// Overlay nodes on real encrypted connections over loopback, inside one engine model: each node
// is a VaelOverlay attached to its own peer (with its own transport and network thread). One
// node listens as the direct server, the others connect to it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "godot/host/engine.h"
#include "node_test_extension.h"
#include "overlay/vael_overlay.h"

namespace corvane::overlay_test {

struct LiveNode {
  // The node goes first: the engine frees what is left at unload newest first, and the node
  // still holds its peer.
  ~LiveNode() {
    if (overlay.is_valid()) overlay.free();
  }
  godot::host::Handle overlay;
  godot::host::Handle peer;
  std::string storage;
  // chunkData messages this node sent, counted by its transports on the network thread.
  std::shared_ptr<std::atomic<size_t>> chunks_sent = std::make_shared<std::atomic<size_t>>(0);

  VaelOverlay* node() const { return godot::Object::cast_to<VaelOverlay>(overlay.object()); }
  ::overlay_test::CorvaneMultiplayerPeer* net() const {
    return godot::Object::cast_to<::overlay_test::CorvaneMultiplayerPeer>(peer.object());
  }
  int64_t peer_count() const { return int64_t(overlay.call("peer_count")); }
};

struct LiveNodeOptions {
  // Flip a byte of every chunk this node serves.
  bool corrupt_chunks = false;
  unsigned worker_threads = kNodeWorkerThreads;
  // Wait this long on the network thread after each chunk served, as a slow link would.
  std::chrono::microseconds chunk_delay{0};
};

// Opens the node on `storage` (created) and attaches it to a fresh peer.
std::unique_ptr<LiveNode> make_live_node(godot::host::Engine& engine, const std::string& storage,
                                         LiveNodeOptions options = {});

// Starts `server` listening on an ephemeral loopback port and connects every client to it.
bool connect_live_nodes(LiveNode& server, const std::vector<LiveNode*>& clients);

// Runs engine frames (every node polls) until the condition holds or the time is up; the frames
// sleep a little so the network threads get the machine.
template <typename Pred>
bool run_frames_until(godot::host::Engine& engine, Pred pred, std::chrono::seconds limit = std::chrono::seconds(40)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    engine.process_frame();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace corvane::overlay_test
