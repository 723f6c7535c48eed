// bootstrap: long-running DHT nodes for others to join through.

#include "cli/commands.h"
#include "cli/values.h"

namespace corvane::cli {

using godot::Array;

namespace {

struct BootNode {
  IPv4Address address;
  std::unique_ptr<PeerNode> peer;
};

// Where others on this machine reach a node: a node on every interface answers on loopback.
IPv4Address reachable(const IPv4Address& a) { return a.host_u32() == 0 ? IPv4Address::from(127, 0, 0, 1, a.port) : a; }

// The addresses to serve: the arguments; else every interface on --port; else the three default
// loopback nodes.
std::vector<IPv4Address> boot_addresses(const Options& o) {
  std::vector<IPv4Address> out;
  const uint16_t port = uint16_t(o.port >= 0 ? o.port : kDefaultDhtPort);
  for (const std::string& a : o.args) out.push_back(*parse_bind_address(a, port, nullptr));
  if (!out.empty()) return out;
  if (o.port >= 0) return {IPv4Address::from(0, 0, 0, 0, port)};
  for (const std::string& d : default_bootstrap_nodes()) out.push_back(*IPv4Address::parse(d));
  return out;
}

// Each node joins through --bootstrap, or else through the other nodes of this process; a node
// alone joins through itself, so it sends nothing anywhere else.
std::vector<std::string> join_list(const Options& o, const std::vector<BootNode>& nodes, size_t self) {
  if (!o.bootstrap.empty()) return o.bootstrap;
  std::vector<std::string> out;
  for (size_t i = 0; i < nodes.size(); i++) {
    if (i != self || nodes.size() == 1) out.push_back(reachable(nodes[i].address).to_string());
  }
  return out;
}

// Binds every node first, so that each knows the others' ports (port 0 takes any free one).
int bind_nodes(Runtime& rt, std::vector<BootNode>& nodes) {
  for (BootNode& n : nodes) {
    StartResult r = bind_peer(*n.peer, n.address.host_string(), n.address.port);
    if (!r.ok()) return fail(rt, r.exit_code, r.message);
    n.address.port = uint16_t(int64_t(n.peer->dictionary("get_stats").get("bound_port", 0)));
  }
  return kExitOk;
}

int join_node(Runtime& rt, BootNode& n, const std::vector<std::string>& bootstrap, bool first) {
  std::string error;
  std::optional<Identity> id;
  // --key names the identity of the first node; the others get fresh ones.
  if (first && !rt.options().key_file.empty()) {
    id = read_identity_file(rt.options().key_file, &error);
    if (!id) return fail(rt, kExitUsage, error);
  } else {
    id = generate_dht_identity(*n.peer);
    if (!id) return fail(rt, kExitFailure, "this build of the library cannot make DHT key pairs");
  }
  if (rt.options().relay && n.peer->call_error("set_relay_enabled", Array::make(true)) == PeerNode::kMissing) {
    rt.out().diagnostic("corvane: warning: this build of the library has no relay service; --relay ignored");
  }
  DhtStart how;
  how.bootstrap = bootstrap;
  how.wait_bootstrapped = false;
  StartResult r = start_dht_peer(rt, *n.peer, *id, how);
  if (!r.ok()) return fail(rt, r.exit_code, n.address.to_string() + ": " + r.message);
  rt.out().emit(JsonLine("node").add("address", n.address.to_string()).add("public_key", key_hex(id->public_key)),
                "bootstrap node on " + n.address.to_string() + " (key " + key_short(id->public_key) + ")");
  return kExitOk;
}

// One line per node: what matters for a bootstrap node is its DHT, not swarms or packets.
void report_node(Runtime& rt, BootNode& n) {
  godot::Dictionary dht = n.peer->dictionary("get_dht_status");
  JsonLine j("status");
  j.add("node", n.address.to_string()).add("dht", godot::Variant(dht));
  dht.erase("punches");
  rt.out().emit(j, n.address.to_string() + ": " + text_of(dht));
}

}  // namespace

int run_bootstrap(Runtime& rt) {
  std::vector<IPv4Address> addresses = boot_addresses(rt.options());
  const bool defaults = rt.options().args.empty() && rt.options().port < 0;
  if (defaults && !rt.has_method(kPeerClass, "set_bind_address")) {
    // Without per-address binding one socket on every interface stands in for the three nodes.
    rt.out().diagnostic(
        "corvane: warning: this build of the library cannot bind to a given address; serving one node on "
        "0.0.0.0:49737 for the three default addresses");
    addresses = {IPv4Address::from(0, 0, 0, 0, kDefaultDhtPort)};
  }
  std::vector<BootNode> nodes;
  for (const IPv4Address& a : addresses) nodes.push_back({a, std::make_unique<PeerNode>(rt, a.to_string())});
  int code = bind_nodes(rt, nodes);
  for (size_t i = 0; i < nodes.size() && code == kExitOk; i++) {
    code = join_node(rt, nodes[i], join_list(rt.options(), nodes, i), i == 0);
  }
  if (code != kExitOk) return code;
  std::string list;
  for (const BootNode& n : nodes) list += (list.empty() ? "" : ",") + reachable(n.address).to_string();
  rt.out().note("serving; peers join with --bootstrap " + list + " (Ctrl-C stops)");
  const double until = rt.options().duration_s > 0 ? rt.now_s() + rt.options().duration_s : -1;
  double next = rt.now_s() + rt.options().interval_s;
  while (!interrupted() && (until < 0 || rt.now_s() < until)) {
    rt.frame();
    if (rt.now_s() < next) continue;
    next = rt.now_s() + rt.options().interval_s;
    for (BootNode& n : nodes) report_node(rt, n);
  }
  return kExitOk;
}

}  // namespace corvane::cli
