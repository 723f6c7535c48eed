#pragma once

// One CorvaneMultiplayerPeer of the loaded library, as a game script holds it: made through the
// engine, driven by the engine's multiplayer loop, its methods called by name with Variants and
// its signals connected to callables.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cli/key_file.h"
#include "cli/runtime.h"
#include "encoding/records.h"
#include "godot/host/handle.h"
#include "godot/host/multiplayer_loop.h"
#include "godot/variant.h"

namespace corvane::cli {

godot::PackedByteArray packed(const uint8_t* data, size_t len);
inline godot::PackedByteArray packed(const Key32& k) { return packed(k.data(), k.size()); }
inline godot::PackedByteArray packed(const std::vector<uint8_t>& v) { return packed(v.data(), v.size()); }
std::vector<uint8_t> bytes_of(const godot::Variant& v);
// 32 bytes of a byte-array Variant, or zeros when it has another size.
Key32 key_of(const godot::Variant& v);

// The engine's error names for the codes the peer answers.
const char* error_name(int64_t code);

// A signal connection that lasts as long as this object (callables capture locals of the code
// that waits for the signal, so the connection must not outlive them).
class SignalHook {
 public:
  SignalHook() = default;
  SignalHook(const godot::host::Handle& object, const char* signal, std::function<void(const godot::Array&)> fn);
  SignalHook(SignalHook&& o) noexcept { *this = std::move(o); }
  SignalHook& operator=(SignalHook&& o) noexcept;
  SignalHook(const SignalHook&) = delete;
  SignalHook& operator=(const SignalHook&) = delete;
  ~SignalHook() { reset(); }

  bool connected() const { return connected_; }
  void reset();

 private:
  godot::host::Handle object_;
  std::string signal_;
  godot::Callable callable_;
  bool connected_ = false;
};

class PeerNode {
 public:
  // Answered by call_error when the method is not bound in this build of the library.
  static constexpr int64_t kMissing = -1;

  PeerNode(Runtime& rt, std::string name);
  ~PeerNode();
  PeerNode(const PeerNode&) = delete;
  PeerNode& operator=(const PeerNode&) = delete;

  bool valid() const { return handle_.is_valid(); }
  const std::string& name() const { return name_; }
  const godot::host::Handle& handle() const { return handle_; }
  godot::host::MultiplayerLoop& loop() { return *loop_; }

  bool has_method(const char* method) const;
  godot::Variant call(const char* method, const godot::Array& args = godot::Array());
  // A method that answers an engine error code; kMissing when it is not bound.
  int64_t call_error(const char* method, const godot::Array& args = godot::Array());
  godot::Dictionary dictionary(const char* method);

  // Connects fn to the signal while the hook lives; a hook that is not connected when the class has
  // no such signal.
  [[nodiscard]] SignalHook on(const char* signal, std::function<void(const godot::Array&)> fn);

  // The peer's own id and, once it joined the DHT, its key.
  int32_t unique_id() { return loop_->unique_id(); }
  const Key32& public_key() const { return public_key_; }
  void set_public_key(const Key32& k) { public_key_ = k; }

 private:
  Runtime& rt_;
  std::string name_;
  godot::host::Handle handle_;
  std::unique_ptr<godot::host::MultiplayerLoop> loop_;
  Key32 public_key_{};
};

// How a DHT peer comes up: on a port (or any), on an address, through the bootstrap nodes.
struct DhtStart {
  int port = -1;          // -1: an ephemeral port
  std::string bind_host;  // empty: every interface
  std::vector<std::string> bootstrap;
  double timeout_s = 30;
  // Wait until the bootstrap finished (every node answered or failed).
  bool wait_bootstrapped = true;
};

struct StartResult {
  int exit_code = 0;
  std::string message;
  bool ok() const { return exit_code == 0; }
};

// Joins the DHT with the identity: binds the port first when one is given, then join_dht, then
// waits for the DHT (and the bootstrap) within the time-out.
StartResult start_dht_peer(Runtime& rt, PeerNode& peer, const Identity& id, const DhtStart& how);
// Binds the peer's socket (the first half of start_dht_peer, for nodes that must know each
// other's ports before they join); a later start_dht_peer then gets port -1.
StartResult bind_peer(PeerNode& peer, const std::string& host, int port);

// The bootstrap nodes as text for messages ("the default nodes 127.0.0.1:49737, ...").
std::string describe_bootstrap(const std::vector<std::string>& bootstrap);
std::vector<std::string> default_bootstrap_nodes();

// A fresh DHT identity, made by the library (generate_dht_keypair).
std::optional<Identity> generate_dht_identity(PeerNode& peer);
// The identity from --key, or a fresh one.
std::optional<Identity> load_or_generate_identity(Runtime& rt, PeerNode& peer, std::string* error);

}  // namespace corvane::cli
