/*
 * Builds overlay nodes that are ready to connect, and joins them in a star around one listener.
 * Each node gets its settings and hooks before it is opened and attached to a peer; a null result
 * means one of those two steps was refused. The server must listen first, because clients need its
 * port and public key. Success there means the connections were started, so callers still wait for
 * the peer counts.
 */
#include "live_node.h"

#include <filesystem>
#include <thread>

#include "overlay/messages.h"

namespace corvane::overlay_test {

std::unique_ptr<LiveNode> make_live_node(godot::host::Engine& engine, const std::string& storage,
                                         LiveNodeOptions options) {
  auto n = std::make_unique<LiveNode>();
  std::filesystem::create_directories(storage);
  n->storage = storage;
  n->overlay = engine.instantiate("VaelOverlay");
  vaeloverlay::ProtocolSettings settings;
  settings.worker_threads = options.worker_threads;
  n->node()->set_engine_settings(settings);
  // The hook shares ownership of the counter and captures no pointer to the node, so counting on
  // the network thread does not depend on the LiveNode still existing.
  std::shared_ptr<std::atomic<size_t>> sent = n->chunks_sent;
  const bool corrupt = options.corrupt_chunks;
  const auto delay = options.chunk_delay;
  n->node()->set_transport_hooks({{}, [sent, corrupt, delay](uint8_t type, std::vector<uint8_t>& payload) {
                                    if (type != vaeloverlay::msg::kChunkData) return;
                                    sent->fetch_add(1);
                                    if (corrupt && !payload.empty()) payload.back() ^= 0x5a;
                                    if (delay.count() > 0) std::this_thread::sleep_for(delay);
                                  }});
  if (!bool(n->overlay.call("open", godot::String(storage)))) return nullptr;
  n->peer = engine.instantiate("CorvaneMultiplayerPeer");
  if (!bool(n->overlay.call("attach", n->peer.variant()))) return nullptr;
  return n;
}

bool connect_live_nodes(LiveNode& server, const std::vector<LiveNode*>& clients) {
  if (!server.net()->listen(0)) return false;
  for (LiveNode* c : clients) {
    if (!c->net()->connect_to("127.0.0.1", server.net()->port(), server.net()->public_key())) return false;
  }
  return true;
}

}  // namespace corvane::overlay_test
