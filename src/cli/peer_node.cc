/*
 * Wraps a peer object of the loaded library so that commands can call its methods by name, hook
 * its signals and bring it onto the DHT. Calls that may be absent from a build go through
 * has_method first, and call_error folds absence into kMissing. Startup runs in a fixed order:
 * bind_peer if a port is given, join_dht, then polling get_dht_status while Runtime::run_until
 * keeps the engine's frames going. Failures come back as a StartResult with an exit code and a
 * message.
 */
#include "cli/peer_node.h"

#include <sodium.h>

#include <cstring>
#include <utility>

#include "godot/host/engine.h"

namespace corvane::cli {

using godot::Array;
using godot::Dictionary;
using godot::Variant;

godot::PackedByteArray packed(const uint8_t* data, size_t len) {
  godot::PackedByteArray out;
  out.resize(int64_t(len));
  // The guard keeps memcpy from being handed a null pointer for empty input, which is undefined
  // even for zero bytes.
  if (len > 0) std::memcpy(out.ptrw(), data, len);
  return out;
}

std::vector<uint8_t> bytes_of(const Variant& v) {
  godot::PackedByteArray b = v;
  return std::vector<uint8_t>(b.ptr(), b.ptr() + b.size());
}

// The zero key doubles as the answer for a wrong size, so a caller that must tell the two apart
// has to check the size itself.
Key32 key_of(const Variant& v) {
  godot::PackedByteArray b = v;
  Key32 k{};
  if (b.size() == 32) std::memcpy(k.data(), b.ptr(), 32);
  return k;
}

const char* error_name(int64_t code) {
  switch (code) {
    case 0:
      return "OK";
    case 2:
      return "ERR_UNAVAILABLE";
    case 3:
      return "ERR_UNCONFIGURED";
    case 20:
      return "ERR_CANT_CREATE";
    case 22:
      return "ERR_ALREADY_IN_USE";
    case 25:
      return "ERR_CANT_CONNECT";
    case 31:
      return "ERR_INVALID_PARAMETER";
    case PeerNode::kMissing:
      return "not available in this build";
  }
  return "error";
}

SignalHook::SignalHook(const godot::host::Handle& object, const char* signal, std::function<void(const Array&)> fn)
    : object_(object), signal_(signal) {
  // The wrapper returns an empty Variant because a Callable must yield a value, while fn yields
  // none.
  callable_ = godot::Callable([fn = std::move(fn)](const Array& args) -> Variant {
    fn(args);
    return Variant();
  });
  // A refused connection leaves connected_ false, so reset will not try to disconnect something
  // that was never connected.
  connected_ = object_.connect(signal, callable_) == godot::OK;
}

SignalHook& SignalHook::operator=(SignalHook&& o) noexcept {
  if (this == &o) return *this;
  // The hook's own connection is dropped before its members are overwritten, since disconnecting
  // needs the old object, signal and callable.
  reset();
  object_ = std::move(o.object_), signal_ = std::move(o.signal_), callable_ = std::move(o.callable_);
  // Clearing the source's flag hands over the duty to disconnect; otherwise the moved-from hook's
  // destructor could end the connection it just gave away.
  connected_ = std::exchange(o.connected_, false);
  return *this;
}

void SignalHook::reset() {
  // The object may be gone before the hook, so its handle is checked again here. A second reset
  // does nothing, as connected_ is already false.
  if (connected_ && object_.is_valid()) object_.disconnect(signal_.c_str(), callable_);
  connected_ = false;
  object_ = godot::host::Handle();
}

PeerNode::PeerNode(Runtime& rt, std::string name) : rt_(rt), name_(std::move(name)) {
  handle_ = rt_.engine().instantiate(kPeerClass);
  loop_ = std::make_unique<godot::host::MultiplayerLoop>(handle_);
}

PeerNode::~PeerNode() {
  // The loop was built on handle_, so it goes before the peer is closed.
  loop_.reset();
  // Closing first stops the network thread before the last reference goes.
  if (handle_.is_valid()) rt_.engine().call_virtual<void>(handle_, "_close", nullptr);
}

bool PeerNode::has_method(const char* method) const { return rt_.has_method(kPeerClass, method); }

Variant PeerNode::call(const char* method, const Array& args) { return handle_.callv(method, args); }

int64_t PeerNode::call_error(const char* method, const Array& args) {
  if (!has_method(method)) return kMissing;
  GDExtensionCallError err{};
  Variant r = handle_.callv(method, args, &err);
  // A bound method whose call is rejected, for instance for its arguments, also answers kMissing.
  // The value -1 lies outside the codes listed in error_name, so 0 still means success.
  return err.error == GDEXTENSION_CALL_OK ? int64_t(r) : kMissing;
}

Dictionary PeerNode::dictionary(const char* method) {
  if (!has_method(method)) return Dictionary();
  return call(method);
}

SignalHook PeerNode::on(const char* signal, std::function<void(const Array&)> fn) {
  // These two signals belong to Godot's MultiplayerPeer base class, so they are tried even if the
  // lookup under kPeerClass does not find them.
  if (!rt_.has_signal(kPeerClass, signal) && std::strcmp(signal, "peer_connected") != 0 &&
      std::strcmp(signal, "peer_disconnected") != 0) {
    return SignalHook();
  }
  return SignalHook(handle_, signal, std::move(fn));
}

std::vector<std::string> default_bootstrap_nodes() { return {"127.0.0.1:49737", "127.0.0.2:49737", "127.0.0.3:49737"}; }

std::string describe_bootstrap(const std::vector<std::string>& bootstrap) {
  const bool defaults = bootstrap.empty();
  std::string out = defaults ? "the default bootstrap nodes " : "the bootstrap nodes ";
  const std::vector<std::string> list = defaults ? default_bootstrap_nodes() : bootstrap;
  // For the list a:1, b:2 the result is "the bootstrap nodes a:1, b:2"; an empty list names the
  // defaults instead.
  for (size_t i = 0; i < list.size(); i++) out += (i > 0 ? ", " : "") + list[i];
  return out;
}

std::optional<Identity> generate_dht_identity(PeerNode& peer) {
  if (!peer.has_method("generate_dht_keypair")) return std::nullopt;
  Dictionary d = peer.call("generate_dht_keypair");
  godot::PackedByteArray pk = d["public_key"], sk = d["secret_key"];
  // The sizes are checked before the copies below, which read exactly 32 and 64 bytes.
  if (pk.size() != 32 || sk.size() != 64) return std::nullopt;
  Identity id;
  std::memcpy(id.public_key.data(), pk.ptr(), 32);
  std::memcpy(id.secret_key, sk.ptr(), 64);
  sodium_memzero(sk.ptrw(), size_t(sk.size()));
  return id;
}

std::optional<Identity> load_or_generate_identity(Runtime& rt, PeerNode& peer, std::string* error) {
  if (rt.options().key_file.empty()) {
    std::optional<Identity> id = generate_dht_identity(peer);
    if (!id) *error = "this build of the library cannot make DHT key pairs (generate_dht_keypair)";
    return id;
  }
  std::optional<Identity> id = read_identity_file(rt.options().key_file, error);
  // A failed read skips this test and returns the empty id below, with error left to
  // read_identity_file.
  if (id && id->kind != Identity::Kind::kEd25519) {
    *error = "key file '" + rt.options().key_file + "' holds a direct-mode (x25519) key; a DHT identity is ed25519";
    return std::nullopt;
  }
  return id;
}

namespace {

bool dht_flag(PeerNode& peer, const char* key) {
  Dictionary d = peer.dictionary("get_dht_status");
  // The status is fetched anew on each poll; a missing method or key reads as false, so the wait
  // simply goes on.
  return bool(d.get(key, false));
}

}  // namespace

StartResult bind_peer(PeerNode& peer, const std::string& host, int port) {
  if (!host.empty() && host != "0.0.0.0") {
    int64_t r = peer.call_error("set_bind_address", Array::make(godot::String(host)));
    if (r == PeerNode::kMissing) {
      return {kExitFailure,
              "this build of the library cannot bind to a given address (set_bind_address); "
              "use --port alone to bind every interface"};
    }
    // A rejected address counts as a usage error, whereas a failure of create_server below is a
    // run-time one.
    if (r != 0) return {kExitUsage, "cannot bind to " + host + ": " + error_name(r)};
  }
  int64_t r = peer.call_error("create_server", Array::make(int64_t(port)));
  if (r != 0) {
    std::string where = (host.empty() ? "0.0.0.0" : host) + ":" + std::to_string(port);
    return {kExitFailure, "cannot bind UDP " + where + " (" + error_name(r) + "; is the port in use?)"};
  }
  return {};
}

StartResult start_dht_peer(Runtime& rt, PeerNode& peer, const Identity& id, const DhtStart& how) {
  if (!peer.has_method("join_dht")) return {kExitFailure, "this build of the library has no DHT (join_dht)"};
  // Port -1 skips binding, which also suits a peer that bind_peer has bound already.
  if (how.port >= 0) {
    StartResult r = bind_peer(peer, how.bind_host, how.port);
    if (!r.ok()) return r;
  }
  godot::PackedStringArray nodes;
  for (const std::string& n : how.bootstrap) nodes.push_back(godot::String(n));
  godot::PackedByteArray sk = packed(id.secret_key, 64);
  int64_t r = peer.call_error("join_dht", Array::make(packed(id.public_key), sk, nodes));
  sodium_memzero(sk.ptrw(), size_t(sk.size()));
  if (r != 0) return {kExitFailure, std::string("join_dht failed: ") + error_name(r)};
  peer.set_public_key(id.public_key);
  Wait w = rt.run_until([&] { return dht_flag(peer, "active"); }, 5);
  // An interrupt yields exit code 0, so ok() is true here; only the message tells it from a
  // completed start.
  if (w == Wait::kInterrupted) return {kExitOk, "interrupted"};
  if (w == Wait::kTimeout) return {kExitFailure, "the DHT did not start"};
  if (!how.wait_bootstrapped) return {};
  // A timeout_s of zero or less waits without limit, as run_until defines it.
  w = rt.run_until([&] { return dht_flag(peer, "bootstrapped"); }, how.timeout_s);
  if (w == Wait::kInterrupted) return {kExitOk, "interrupted"};
  Dictionary d = peer.dictionary("get_dht_status");
  // Builds that count the answers they had tell an unanswered bootstrap from an answered one (the
  // routing table may still be empty after an answer: a young bootstrap node has no id to enter).
  bool nobody = d.has("answers") && int64_t(d["answers"]) == 0;
  // The wait can also finish in time with zero answers. That gives the same exit code as a
  // time-out, but the message then leaves out the "within 30 s" part.
  if (w == Wait::kTimeout || nobody) {
    char secs[32];
    std::snprintf(secs, sizeof secs, "%g", how.timeout_s);
    return {kExitTimeout, "no answer from " + describe_bootstrap(how.bootstrap) +
                              (w == Wait::kTimeout ? " within " + std::string(secs) + " s" : "") +
                              " (is a bootstrap node running? try 'corvane bootstrap' or --bootstrap)"};
  }
  return {};
}

}  // namespace corvane::cli
