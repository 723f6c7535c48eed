#pragma once

// One VaelOverlay node of the loaded library, opened on a storage directory and attached to a
// peer, as a game script uses it. Without a directory of its own it opens a fresh temporary one,
// removed again when the node goes.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "cli/peer_node.h"
#include "cli/runtime.h"
#include "godot/host/handle.h"

namespace corvane::cli {

// A fresh directory under $TMPDIR (or /tmp), removed with its contents on destruction.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& prefix = "corvane-");
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

class OverlayNode {
 public:
  // store_dir empty: a scratch directory, made when the node starts.
  OverlayNode(Runtime& rt, const std::string& store_dir);
  ~OverlayNode();
  OverlayNode(const OverlayNode&) = delete;
  OverlayNode& operator=(const OverlayNode&) = delete;

  // Opens the store and attaches to the peer; false with the reason.
  bool start(PeerNode& peer, std::string* error);
  const std::string& store_dir() const { return store_; }

  // Empty when the file cannot be read.
  std::string content_hash_of(const std::string& path);
  void serve(const std::string& hash, const std::string& path);
  void fetch(const std::string& hash, const std::string& dest);
  int64_t peer_count();

  [[nodiscard]] SignalHook on(const char* signal, std::function<void(const godot::Array&)> fn) {
    return SignalHook(handle_, signal, std::move(fn));
  }

 private:
  Runtime& rt_;
  std::unique_ptr<ScratchDir> scratch_;
  std::string store_;
  godot::host::Handle handle_;
};

}  // namespace corvane::cli
