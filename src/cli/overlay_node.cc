/*
 * Drives an overlay object of the loaded library by method name and manages the directory it
 * stores its data in. The constructor only instantiates the object; start must succeed before the
 * other calls are of use, as it opens the store and then attaches the peer. A failed instantiation
 * is reported by start, not by the constructor.
 */
#include "cli/overlay_node.h"

#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "godot/host/engine.h"

namespace corvane::cli {

using godot::Array;
using godot::String;
using godot::Variant;

namespace {

int remove_entry(const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }

}  // namespace

ScratchDir::ScratchDir(const std::string& prefix) {
  const char* tmp = std::getenv("TMPDIR");
  // mkdtemp replaces the six X characters in place, so templ holds the real name afterwards; on
  // failure path_ stays empty, which start checks.
  std::string templ = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/" + prefix + "XXXXXX";
  if (::mkdtemp(templ.data()) != nullptr) path_ = templ;
}

ScratchDir::~ScratchDir() {
  // FTW_DEPTH visits contents before their directory, which remove needs to find empty; FTW_PHYS
  // removes symbolic links without following them.
  if (!path_.empty()) ::nftw(path_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

OverlayNode::OverlayNode(Runtime& rt, const std::string& store_dir) : rt_(rt), store_(store_dir) {
  handle_ = rt_.engine().instantiate(kOverlayClass);
}

OverlayNode::~OverlayNode() {
  if (handle_.is_valid()) {
    // This body runs before scratch_ is destroyed, so the store is closed before its temporary
    // directory is deleted.
    handle_.call("close");
    handle_.free();
  }
}

bool OverlayNode::start(PeerNode& peer, std::string* error) {
  if (!handle_.is_valid()) {
    *error = "this build of the library has no VaelOverlay";
    return false;
  }
  if (store_.empty()) {
    scratch_ = std::make_unique<ScratchDir>("corvane-store-");
    store_ = scratch_->path();
  }
  if (store_.empty()) {
    *error = "cannot make a storage directory";
    return false;
  }
  ::mkdir(store_.c_str(), 0700);
  if (!bool(handle_.call("open", String(store_)))) {
    *error = "cannot open the overlay store in " + store_;
    return false;
  }
  if (!bool(handle_.call("attach", peer.handle().variant()))) {
    *error = "cannot attach the overlay to the peer";
    return false;
  }
  return true;
}

std::string OverlayNode::content_hash_of(const std::string& path) {
  return String(handle_.call("content_hash_of", String(path))).std_str();
}

void OverlayNode::serve(const std::string& hash, const std::string& path) {
  handle_.call("serve", String(hash), String(path));
}

void OverlayNode::fetch(const std::string& hash, const std::string& dest) {
  handle_.call("fetch", String(hash), String(dest));
}

int64_t OverlayNode::peer_count() { return int64_t(handle_.call("peer_count")); }

}  // namespace corvane::cli
