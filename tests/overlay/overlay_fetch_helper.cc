// One overlay node in a process of its own, for the kill-and-resume test: connects to a holder
// on loopback over an encrypted connection, fetches one content and prints "progress <received>
// <total>" for each progress signal, then "fetched" (exit 0) or "failed <reason>" (exit 1).
// Usage: overlay_fetch_helper <storage_dir> <port> <holder_public_key_hex> <content_hash> <dest>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>

#include "encoding/records.h"
#include "godot/host/engine.h"
#include "godot/host/signal_recorder.h"
#include "node_test_extension.h"

using godot::String;

namespace {

int run(godot::host::Engine& engine, char** argv);

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s storage_dir port holder_key_hex content_hash dest\n", argv[0]);
    return 2;
  }
  godot::host::Engine engine;
  if (engine.load_entry(&overlay_test_extension_init) != godot::OK) return 2;
  return run(engine, argv);
}

namespace {

int fetch(godot::host::Engine& engine, godot::host::Handle& node, char** argv);

int run(godot::host::Engine& engine, char** argv) {
  godot::host::Handle node = engine.instantiate("VaelOverlay");
  const int status = fetch(engine, node, argv);
  node.free();  // before its peer
  return status;
}

int fetch(godot::host::Engine& engine, godot::host::Handle& node, char** argv) {
  const std::optional<corvane::Key32> holder = corvane::key_from_hex(argv[3]);
  if (!holder) return 2;
  godot::host::Handle peer = engine.instantiate("CorvaneMultiplayerPeer");
  auto* net = godot::Object::cast_to<overlay_test::CorvaneMultiplayerPeer>(peer.object());
  if (!bool(node.call("open", String(argv[1]))) || !bool(node.call("attach", peer.variant()))) return 2;
  if (!net->connect_to("127.0.0.1", std::stoi(argv[2]), *holder)) return 2;
  godot::host::SignalRecorder fetched(node, "content_fetched");
  godot::host::SignalRecorder failed(node, "content_failed");
  godot::host::SignalRecorder progress(node, "content_progress");
  // Fetch once the holder is in the pool, so the request reaches it at once.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool asked = false;
  while (std::chrono::steady_clock::now() < end) {
    engine.process_frame();
    if (!asked && int64_t(node.call("peer_count")) > 0) {
      node.call("fetch", String(argv[4]), String(argv[5]));
      asked = true;
    }
    for (const godot::Array& p : progress.emissions()) {
      std::printf("progress %lld %lld\n", static_cast<long long>(int64_t(p[1])), static_cast<long long>(int64_t(p[2])));
    }
    progress.clear();
    std::fflush(stdout);
    if (fetched.count() > 0) {
      std::printf("fetched\n");
      return 0;
    }
    if (failed.count() > 0) {
      std::printf("failed %s\n", String(failed[0][1]).utf8().get_data());
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::printf("failed timeout\n");
  return 1;
}

}  // namespace
