// listen, connect and swarm: peers that meet through the DHT (or directly) and chat.

#include <cstdio>

#include "cli/chat.h"
#include "cli/commands.h"
#include "cli/values.h"

namespace corvane::cli {

using godot::Array;
using godot::Dictionary;

namespace {

// Only the duration comes from the options here. With the other rules at their defaults, listen
// and swarm outlast the end of input and the last peer's leaving; the connect commands switch
// those rules on themselves.
ChatRules chat_rules(const Runtime& rt) {
  ChatRules r;
  r.duration_s = rt.options().duration_s;
  return r;
}

// Dials a key again after a failed attempt while time remains: a listener that has only just come
// up may not be findable yet. Builds without the failure signal dial once and wait.
class Redial {
 public:
  static constexpr double kRetryS = 2.0;

  Redial(Runtime& rt, PeerNode& peer, Chat& chat, const Key32& remote, double deadline_s)
      : rt_(rt), peer_(peer), chat_(chat), remote_(remote), deadline_s_(deadline_s) {
    // Failures for other keys, or once the chat has a peer, are ignored. hook_ is the last member,
    // so it is destroyed before the fields this lambda reads.
    hook_ = peer_.on("peer_connect_failed", [this](const Array& a) {
      if (key_of(a[0]) == remote_ && chat_.peers().empty()) _failed(godot::String(a.size() > 1 ? a[1] : "").std_str());
    });
  }

  int64_t dial() { return peer_.call_error("connect_to_peer", Array::make(packed(remote_))); }

  void frame() {
    if (next_s_ < 0 || rt_.now_s() < next_s_) return;
    // Cleared before dialling, so that a failure signalled during the call can set a new time
    // without having it overwritten.
    next_s_ = -1;
    int64_t r = dial();
    // A refused call ends the chat at once; only attempts whose failure comes by signal are tried
    // again.
    if (r != 0) chat_.fail(std::string("connect_to_peer failed: ") + error_name(r));
  }

 private:
  void _failed(const std::string& reason) {
    // A retry must begin before the deadline. With the deadline at 30 s, a failure at 27 s is
    // retried at 29 s, while one at 28 s ends the chat.
    if (rt_.now_s() + kRetryS >= deadline_s_) {
      // Attempts failed until the time ran out: a time-out, with the last reason.
      chat_.fail("cannot connect to " + key_short(remote_) + " in time: " + reason, kExitTimeout);
      return;
    }
    rt_.out().emit(JsonLine("retry").add("public_key", key_hex(remote_)).add("reason", reason),
                   "not reached yet (" + reason + "); trying again");
    next_s_ = rt_.now_s() + kRetryS;
  }

  Runtime& rt_;
  PeerNode& peer_;
  Chat& chat_;
  Key32 remote_;
  double deadline_s_;
  // Time of the next dial, negative while none is planned.
  double next_s_ = -1;
  SignalHook hook_;
};

int listen_direct(Runtime& rt) {
  PeerNode peer(rt, "listen");
  // Port 0 lets the system pick a free port, which is why the bound port is read back below for
  // the report.
  const int port = rt.options().port >= 0 ? rt.options().port : 0;
  int64_t r;
  std::string mode = "plain";
  if (!rt.options().key_file.empty()) {
    std::string error;
    std::optional<Identity> id = read_identity_file(rt.options().key_file, &error);
    if (!id) return fail(rt, kExitUsage, error);
    // A DHT key pair is turned away here, before the create call takes 32 bytes of its secret as a
    // direct-mode key.
    if (id->kind != Identity::Kind::kX25519)
      return fail(rt, kExitUsage, "--direct --key needs a key from 'keygen --direct'");
    r = peer.call_error("create_server_with_keypair",
                        Array::make(int64_t(port), packed(id->public_key), packed(id->secret_key, 32)));
    mode = "encrypted";
  } else {
    r = peer.call_error("create_server", Array::make(int64_t(port)));
  }
  if (r != 0) return fail(rt, kExitFailure, "cannot listen on UDP port " + std::to_string(port) + ": " + error_name(r));
  const int64_t bound = peer.dictionary("get_stats").get("bound_port", 0);
  rt.out().emit(JsonLine("listening").add("mode", mode).add("port", bound),
                "listening (" + mode + ") on UDP port " + std::to_string(bound));
  ChatRules rules = chat_rules(rt);
  rules.fixed_path = "direct";
  return Chat(rt, peer, rules).run();
}

// Expects arguments that have been checked already: the address and the optional key are parsed
// here without asking for an error message.
int connect_direct(Runtime& rt) {
  PeerNode peer(rt, "connect");
  std::optional<IPv4Address> server = parse_node_address(rt.options().args[0], nullptr);
  Array args = Array::make(godot::String(server->host_string()), int64_t(server->port));
  const bool keyed = rt.options().args.size() == 2;
  // The key becomes a third argument, and its presence also selects the method called below.
  if (keyed) args.push_back(packed(*parse_key32(rt.options().args[1], "public key", nullptr)));
  int64_t r = peer.call_error(keyed ? "create_client_with_key" : "create_client", args);
  if (r != 0) return fail(rt, kExitFailure, "cannot connect to " + server->to_string() + ": " + error_name(r));
  ChatRules rules = chat_rules(rt);
  rules.fixed_path = "direct (" + server->to_string() + ")";
  rules.quit_on_eof = rules.quit_when_alone = true;
  rules.connect_timeout_s = command_timeout(rt);
  rules.waiting_for = "server " + server->to_string();
  return Chat(rt, peer, rules).run();
}

}  // namespace

int run_listen(Runtime& rt) {
  if (rt.options().direct) return listen_direct(rt);
  int code = kExitOk;
  std::unique_ptr<DhtPeer> p = bring_up_dht_peer(rt, &code);
  // A null peer can also mean an interrupt, in which case code is kExitOk.
  if (!p) return code;
  int64_t r = p->node->call_error("listen_on_dht");
  if (r != 0) return fail(rt, kExitFailure, std::string("listen_on_dht failed: ") + error_name(r));
  const std::string key = key_hex(p->identity.public_key);
  rt.out().emit(JsonLine("listening").add("public_key", key), "listening; others connect with: corvane connect " + key);
  return Chat(rt, *p->node, chat_rules(rt)).run();
}

int run_connect(Runtime& rt) {
  if (rt.options().direct) return connect_direct(rt);
  const Key32 remote = *parse_key32(rt.options().args[0], "public key", nullptr);
  int code = kExitOk;
  std::unique_ptr<DhtPeer> p = bring_up_dht_peer(rt, &code);
  if (!p) return code;
  // Only possible after bring-up, since this peer's own key may be generated there.
  if (remote == p->identity.public_key) return fail(rt, kExitUsage, "that is this peer's own key");
  ChatRules rules = chat_rules(rt);
  rules.quit_on_eof = rules.quit_when_alone = true;
  rules.connect_timeout_s = command_timeout(rt);
  rules.waiting_for = "peer " + key_short(remote);
  Chat chat(rt, *p->node, rules);
  // Redial gives up at about the moment Chat's own time-out would fire. Its message carries the
  // last failure reason; Chat's covers attempts that never report one.
  Redial redial(rt, *p->node, chat, remote, rt.now_s() + rules.connect_timeout_s);
  // redial is declared after chat and so is destroyed first; the reference stays valid because
  // on_frame is called only from within run().
  chat.on_frame = [&redial] { redial.frame(); };
  int64_t r = redial.dial();
  if (r != 0) return fail(rt, kExitFailure, std::string("connect_to_peer failed: ") + error_name(r));
  rt.out().emit(JsonLine("connecting").add("public_key", key_hex(remote)), "connecting to " + key_hex(remote) + " ...");
  return chat.run();
}

int run_swarm(Runtime& rt) {
  const std::string& text = rt.options().args[0];
  const Key32 topic = topic_from_text(text);
  int code = kExitOk;
  std::unique_ptr<DhtPeer> p = bring_up_dht_peer(rt, &code);
  if (!p) return code;
  PeerNode& peer = *p->node;
  // Connected before swarm_join, so that an early meeting is not missed.
  SignalHook met = peer.on("swarm_connection", [&rt](const Array& a) {
    const Key32 key = key_of(a[1]);
    const bool client = a[2];
    rt.out().emit(JsonLine("swarm_connection")
                      .add("peer", int64_t(a[0]))
                      .add("public_key", key_hex(key))
                      .add("is_client", client),
                  "swarm: met peer " + std::to_string(int64_t(a[0])) + " (" + key_short(key) + "), " +
                      (client ? "we dialled" : "it dialled"));
  });
  int64_t r = peer.call_error("swarm_join", Array::make(packed(topic), true, true));
  if (r != 0) return fail(rt, kExitFailure, std::string("swarm_join failed: ") + error_name(r));
  rt.out().emit(JsonLine("swarm").add("topic", key_hex(topic)).add("name", text),
                "joined swarm " + key_hex(topic) + (text.size() == 64 ? "" : " ('" + text + "')"));
  Chat chat(rt, peer, chat_rules(rt));
  double next = rt.now_s() + rt.options().interval_s;
  // -1 matches no real count, so the first status is printed even when both counts are zero.
  int64_t shown = -1;
  chat.on_frame = [&] {
    if (rt.now_s() < next) return;
    next = rt.now_s() + rt.options().interval_s;
    Dictionary s = peer.dictionary("get_swarm_status");
    int64_t connected = s.get("peers_connected", 0), known = s.get("peers_known", 0);
    // Both counts are packed into one number so that only changes are printed: 3 connected and 12
    // known give 300012. Pairs stay distinct while known is below 100000.
    if (connected * 100000 + known == shown) return;
    shown = connected * 100000 + known;
    rt.out().emit(JsonLine("swarm_status").add("status", godot::Variant(s)),
                  "swarm: " + std::to_string(connected) + " connected, " + std::to_string(known) + " known");
  };
  // From here r holds the chat's exit code; a failed swarm_leave does not alter it.
  r = chat.run();
  peer.call_error("swarm_leave", Array::make(packed(topic)));
  return int(r);
}

}  // namespace corvane::cli
