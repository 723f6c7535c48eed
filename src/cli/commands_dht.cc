// keygen, status and the DHT records: put, get, mput, mget.

#include <sodium.h>

#include <cstring>
#include <ctime>
#include <iostream>
#include <iterator>

#include "cli/commands.h"
#include "cli/values.h"
#include "common/hex.h"

namespace corvane::cli {

using godot::Array;
using godot::Dictionary;

// Looks the name up in a fixed table, so a new command needs an entry here as well as its
// declaration.
int run_command(Runtime& rt) {
  static const struct {
    const char* name;
    int (*run)(Runtime&);
  } kBodies[] = {{"keygen", run_keygen},   {"bootstrap", run_bootstrap}, {"listen", run_listen},
                 {"connect", run_connect}, {"swarm", run_swarm},         {"put", run_put},
                 {"get", run_get},         {"mput", run_mput},           {"mget", run_mget},
                 {"share", run_share},     {"fetch", run_fetch},         {"status", run_status},
                 {"demo", run_demo}};
  for (const auto& b : kBodies) {
    if (rt.options().command == b.name) return b.run(rt);
  }
  return fail(rt, kExitUsage, "unknown command '" + rt.options().command + "'");
}

// A timeout_s of zero or less falls back to the command's own default. The result is used for
// bring-up and again for the wait on a result, so a put with 30 s may take about 60 s in all.
double command_timeout(const Runtime& rt) {
  return rt.options().timeout_s > 0 ? rt.options().timeout_s : default_timeout_s(rt.options().command);
}

// Hands the exit code back so that callers can report and return in one statement.
int fail(Runtime& rt, int exit_code, const std::string& message) {
  rt.out().error(message);
  return exit_code;
}

// An empty label leaves out the node field and heads the text with "status".
void report_status(Runtime& rt, PeerNode& peer, const std::string& label) {
  Dictionary stats = peer.dictionary("get_stats");
  Dictionary dht = peer.dictionary("get_dht_status");
  Dictionary swarm = peer.dictionary("get_swarm_status");
  JsonLine j("status");
  if (!label.empty()) j.add("node", label);
  j.add("stats", godot::Variant(stats)).add("dht", godot::Variant(dht)).add("swarm", godot::Variant(swarm));
  std::string text = (label.empty() ? std::string("status") : label) + ": " + text_of(stats) +
                     "\n  dht: " + text_of(dht) + "\n  swarm: " + text_of(swarm);
  rt.out().emit(j, text);
}

// Builds the peer in a fixed order: node, identity, relay rule, start. A null result does not
// always mean failure: after an interrupt *exit_code is kExitOk, so callers return the code as it
// stands and print nothing more.
std::unique_ptr<DhtPeer> bring_up_dht_peer(Runtime& rt, int* exit_code, bool wait_bootstrapped) {
  auto p = std::make_unique<DhtPeer>();
  p->node = std::make_unique<PeerNode>(rt, "peer");
  std::string error;
  // The node comes first because a fresh identity is generated through it.
  std::optional<Identity> id = load_or_generate_identity(rt, *p->node, &error);
  if (!id) {
    *exit_code = fail(rt, rt.options().key_file.empty() ? kExitFailure : kExitUsage, error);
    return nullptr;
  }
  p->identity = *id;
  // Has to happen before start_dht_peer(), which puts the peer on the network.
  if (rt.options().force_relay) {
    const int64_t r = p->node->call_error("set_force_relay", Array::make(true));
    if (r != 0) {
      // Going on without it would show this peer's address to the others.
      *exit_code = fail(rt, kExitFailure,
                        r == PeerNode::kMissing ? "this build of the library cannot force relays (set_force_relay)"
                                                : std::string("set_force_relay failed: ") + error_name(r));
      return nullptr;
    }
  }
  DhtStart how;
  how.port = rt.options().port;
  how.bootstrap = rt.options().bootstrap;
  how.timeout_s = command_timeout(rt);
  how.wait_bootstrapped = wait_bootstrapped;
  StartResult r = start_dht_peer(rt, *p->node, p->identity, how);
  // The interrupt is tested even after a good start, so that Ctrl-C during the join does not lead
  // on to the command's work.
  if (!r.ok() || interrupted()) {
    *exit_code = r.ok() ? kExitOk : fail(rt, r.exit_code, r.message);
    return nullptr;
  }
  // The port asked for may be unset or 0, so the one really bound is read back.
  Dictionary stats = p->node->dictionary("get_stats");
  const int64_t port = stats.get("bound_port", 0);
  rt.out().emit(JsonLine("ready")
                    .add("public_key", key_hex(p->identity.public_key))
                    .add("peer_id", int64_t(p->node->unique_id()))
                    .add("port", port),
                "DHT ready on UDP port " + std::to_string(port) + "\npublic key: " + key_hex(p->identity.public_key));
  *exit_code = kExitOk;
  return p;
}

// Uses a PeerNode only to reach the library's generators; no DHT is joined. Both branches fill id,
// and the success line comes only after the file has been written.
int run_keygen(Runtime& rt) {
  PeerNode peer(rt, "keygen");
  Identity id;
  if (rt.options().direct) {
    if (!peer.has_method("generate_keypair")) {
      return fail(rt, kExitFailure, "this build of the library cannot make direct-mode key pairs (generate_keypair)");
    }
    Dictionary d = peer.call("generate_keypair");
    godot::PackedByteArray pk = d["public_key"], sk = d["secret_key"];
    // The copies below read exactly 32 bytes from each array, so other lengths must stop here.
    if (pk.size() != 32 || sk.size() != 32) return fail(rt, kExitFailure, "generate_keypair gave no key pair");
    id.kind = Identity::Kind::kX25519, id.secret_size = 32;
    std::memcpy(id.public_key.data(), pk.ptr(), 32);
    std::memcpy(id.secret_key, sk.ptr(), 32);
    sodium_memzero(sk.ptrw(), 32);
  } else {
    std::optional<Identity> made = generate_dht_identity(peer);
    if (!made) return fail(rt, kExitFailure, "this build of the library cannot make DHT key pairs");
    id = *made;
  }
  std::string error;
  if (!write_identity_file(rt.options().key_file, id, rt.options().force, &error)) {
    return fail(rt, kExitFailure, error);
  }
  rt.out().emit(JsonLine("keygen")
                    .add("type", to_string(id.kind))
                    .add("public_key", key_hex(id.public_key))
                    .add("file", rt.options().key_file),
                std::string("wrote a new ") + to_string(id.kind) + " key pair to " + rt.options().key_file +
                    "\npublic key: " + key_hex(id.public_key));
  return kExitOk;
}

int run_status(Runtime& rt) {
  int code = kExitOk;
  std::unique_ptr<DhtPeer> p = bring_up_dht_peer(rt, &code);
  if (!p) return code;
  report_status(rt, *p->node, "");
  return kExitOk;
}

namespace {

// A value argument: the text itself, or standard input for "-".
bool value_argument(Runtime& rt, std::vector<uint8_t>* out) {
  // Standard input is read raw to its end, so a trailing newline counts: "echo hi" piped in gives
  // 3 bytes.
  const std::string& a = rt.options().args[0];
  if (a == "-") {
    std::string all((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    out->assign(all.begin(), all.end());
  } else {
    out->assign(a.begin(), a.end());
  }
  // An empty value could not be told from a missing one, since run_get() and run_mget() take empty
  // as not found.
  if (out->empty()) {
    rt.out().error("the value is empty");
    return false;
  }
  if (out->size() > kMaxValueBytes) {
    rt.out().error("the value is " + std::to_string(out->size()) + " bytes; at most " + std::to_string(kMaxValueBytes) +
                   " fit in one DHT datagram");
    return false;
  }
  return true;
}

// The prefix marks values that are not printable text: the bytes 0 and 1 show as "hex:0001".
std::string value_text(const std::vector<uint8_t>& v) {
  return is_printable_text(v) ? std::string(v.begin(), v.end()) : "hex:" + to_hex(v);
}

// value_hex is set for any value, so scripts can rely on it; value appears only for printable
// text. The result refers to the caller's j, which has to stay alive while it is used.
JsonLine& add_value(JsonLine& j, const std::vector<uint8_t>& v) {
  if (is_printable_text(v)) j.add("value", std::string(v.begin(), v.end()));
  return j.add("value_hex", to_hex(v));
}

// Waits for a flag a signal sets; reports a time-out.
int await(Runtime& rt, const bool& done, const std::string& what) {
  // done refers to the caller's local variable, which the signal handler sets while run_until()
  // waits.
  Wait w = rt.run_until([&] { return done; }, command_timeout(rt));
  // An interrupt also gives kExitOk, so callers test done as well before they use the result.
  if (w == Wait::kInterrupted) return kExitOk;
  if (w == Wait::kTimeout) return fail(rt, kExitTimeout, what + ": no result within the time-out");
  return kExitOk;
}

// Issues a DHT request; non-zero exit code when the library refused it.
int request(Runtime& rt, PeerNode& peer, const char* method, const Array& args) {
  int64_t r = peer.call_error(method, args);
  if (r == 0) return kExitOk;
  // Error 31 alone counts as wrong usage; other refusals are failures.
  return fail(rt, r == 31 ? kExitUsage : kExitFailure, std::string(method) + " refused: " + error_name(r));
}

}  // namespace

int run_put(Runtime& rt) {
  std::vector<uint8_t> value;
  // The value is checked before any network work, so a bad one fails without joining the DHT.
  if (!value_argument(rt, &value)) return kExitUsage;
  int code = kExitOk;
  std::unique_ptr<DhtPeer> p = bring_up_dht_peer(rt, &code);
  if (!p) return code;
  bool done = false;
  Key32 key{};
  // Connected before the request so that a quick answer is not missed. The hash is not known until
  // this signal brings it, so the handler cannot filter by key as run_get() does. The hook is
  // declared after done and key and so goes away before them.
  SignalHook hook = p->node->on("dht_put_complete", [&](const Array& a) { key = key_of(a[0]), done = true; });
  if ((code = request(rt, *p->node, "dht_put", Array::make(packed(value)))) != kExitOk) return code;
  // Leaves with kExitOk and prints nothing when the wait was interrupted.
  if ((code = await(rt, done, "put")) != kExitOk || !done) return code;
  rt.out().emit(JsonLine("put").add("hash", key_hex(key)).add("bytes", uint64_t(value.size())),
                "stored " + std::to_string(value.size()) + " bytes\nhash: " + key_hex(key));
  return kExitOk;
}

int run_get(Runtime& rt) {
  Key32 key = *parse_key32(rt.options().args[0], "content hash", nullptr);
  int code = kExitOk;
  std::unique_ptr<DhtPeer> p = bring_up_dht_peer(rt, &code);
  if (!p) return code;
  bool done = false;
  std::vector<uint8_t> value;
  SignalHook hook = p->node->on("dht_get_complete", [&](const Array& a) {
    // Results for other keys are passed over, so they cannot end the wait for this one.
    if (key_of(a[0]) == key) value = bytes_of(a[1]), done = true;
  });
  if ((code = request(rt, *p->node, "dht_get", Array::make(packed(key)))) != kExitOk) return code;
  if ((code = await(rt, done, "get")) != kExitOk || !done) return code;
  // Completion with an empty value means nothing was found, which is a failure rather than a
  // time-out.
  if (value.empty()) return fail(rt, kExitFailure, "no value stored under " + key_hex(key));
  JsonLine j("get");
  j.add("hash", key_hex(key));
  rt.out().emit(add_value(j, value), value_text(value));
  return kExitOk;
}

int run_mput(Runtime& rt) {
  std::vector<uint8_t> value;
  if (!value_argument(rt, &value)) return kExitUsage;
  // Without --seq, the time in seconds: a later put from the same key then replaces this one.
  const int64_t seq = rt.options().seq ? *rt.options().seq : int64_t(std::time(nullptr));
  int code = kExitOk;
  std::unique_ptr<DhtPeer> p = bring_up_dht_peer(rt, &code);
  if (!p) return code;
  bool done = false, success = false;
  // Completion and success are separate: done ends the wait, and success tells whether the value
  // was stored.
  SignalHook hook = p->node->on("dht_mutable_put_complete", [&](const Array& a) { success = bool(a[0]), done = true; });
  if ((code = request(rt, *p->node, "dht_mutable_put", Array::make(packed(value), seq))) != kExitOk) return code;
  if ((code = await(rt, done, "mput")) != kExitOk || !done) return code;
  if (!success) return fail(rt, kExitFailure, "no node stored the value (a higher seq may be stored already)");
  rt.out().emit(JsonLine("mput").add("public_key", key_hex(p->identity.public_key)).add("seq", seq),
                "stored seq " + std::to_string(seq) + " under public key " + key_hex(p->identity.public_key));
  return kExitOk;
}

int run_mget(Runtime& rt) {
  Key32 key = *parse_key32(rt.options().args[0], "public key", nullptr);
  int code = kExitOk;
  std::unique_ptr<DhtPeer> p = bring_up_dht_peer(rt, &code);
  if (!p) return code;
  bool done = false;
  std::vector<uint8_t> value;
  int64_t seq = 0;
  SignalHook hook = p->node->on("dht_mutable_get_complete", [&](const Array& a) {
    if (key_of(a[0]) == key) value = bytes_of(a[1]), seq = int64_t(a[2]), done = true;
  });
  // min_seq goes to the library with the key; the seq printed at the end is the one that came with
  // the value, not this bound.
  const Array args = Array::make(packed(key), rt.options().min_seq);
  if ((code = request(rt, *p->node, "dht_mutable_get", args)) != kExitOk) return code;
  if ((code = await(rt, done, "mget")) != kExitOk || !done) return code;
  if (value.empty()) return fail(rt, kExitFailure, "no value stored under public key " + key_hex(key));
  JsonLine j("mget");
  j.add("public_key", key_hex(key)).add("seq", seq);
  rt.out().emit(add_value(j, value), value_text(value) + "\n(seq " + std::to_string(seq) + ")");
  return kExitOk;
}

}  // namespace corvane::cli
