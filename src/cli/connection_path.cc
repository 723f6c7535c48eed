/*
 * Puts the path of a connection into a short phrase such as direct, hole punch or relayed.
 * PathWatcher::sample stores each diagnostics entry under its remote key, replacing the one
 * before, and path_for later looks an entry up and has describe_path word it. peer_path skips the
 * stored entries and asks the library itself.
 */
#include "cli/connection_path.h"

#include "cli/peer_node.h"

namespace corvane::cli {

using godot::Dictionary;
using godot::String;

const char* firewall_name(int64_t firewall) {
  switch (firewall) {
    case 1:
      return "open";
    case 2:
      return "consistent";
    case 3:
      return "random";
  }
  return "unknown";
}

bool is_lan_host(const std::string& address) {
  std::optional<IPv4Address> a = IPv4Address::parse(address);
  if (!a) a = IPv4Address::parse_host(address, 0);
  if (!a) return false;
  const uint8_t* h = a->host;
  // The mask covers 172.16 to 172.31: 20 & 0xF0 is 16 and passes, 32 & 0xF0 is 32 and does not.
  return h[0] == 127 || h[0] == 10 || (h[0] == 172 && (h[1] & 0xF0) == 16) || (h[0] == 192 && h[1] == 168) ||
         (h[0] == 169 && h[1] == 254);
}

std::string describe_path(const Dictionary& d) {
  if (d.is_empty()) return "unknown";
  if (d.has("path")) return String(d["path"]).std_str();
  const std::string state = String(d.get("state", "")).std_str();
  // Tested before the hole punch, so an entry that is relayed after punching rounds still reads as
  // relayed.
  if (state == "RELAYING" || bool(d.get("relayed", false))) {
    const std::string relay = String(d.get("relay_node", "")).std_str();
    return relay.empty() ? "relayed" : "relayed via " + relay;
  }
  const int64_t round = d.get("holepunch_round", 0);
  if (round > 0 || state == "HOLEPUNCHING" || state == "PUNCHING") {
    return std::string("hole punch (") + firewall_name(d.get("firewall_local", 0)) + "/" +
           firewall_name(d.get("firewall_remote", 0)) + ")";
  }
  std::string server = String(d.get("server", "")).std_str();
  // Without a server address the first remote address stands in for it; with neither, the answer
  // is a plain "direct".
  if (server.empty()) {
    godot::Array remote = d.get("remote_addresses", godot::Array());
    if (remote.size() > 0) server = String(remote[0]).std_str();
  }
  if (server.empty()) return "direct";
  return (is_lan_host(server) ? "direct (LAN " : "direct (") + server + ")";
}

std::string peer_path(PeerNode& peer, int32_t peer_id) {
  if (!peer.has_method("get_peer_path")) return "";
  return String(peer.call("get_peer_path", godot::Array::make(int64_t(peer_id)))).std_str();
}

void PathWatcher::sample(PeerNode& peer) {
  if (!peer.has_method("get_connection_diagnostics")) return;
  godot::Array list = peer.call("get_connection_diagnostics");
  for (int64_t i = 0; i < list.size(); i++) {
    Dictionary d = list[i];
    std::string key = String(d.get("remote_pk", "")).std_str();
    if (!key.empty()) last_[key] = d;
  }
}

std::string PathWatcher::path_for(const std::string& key_hex) const {
  // The map is keyed by 16 digits, so the full key is cut to match.
  auto it = last_.find(key_hex.substr(0, 16));
  return it == last_.end() ? "unknown" : describe_path(it->second);
}

}  // namespace corvane::cli
