#pragma once

// Which path a DHT connection took (direct, LAN, hole punch, relay), read from the connector's
// diagnostics. The connector forgets an attempt once it hands the connection over, so the watcher
// keeps the last diagnostics it saw for every remote key while attempts run.

#include <map>
#include <string>

#include "godot/variant.h"

namespace corvane::cli {

class PeerNode;

const char* firewall_name(int64_t firewall);

// "direct (LAN 127.0.0.1:40000)", "hole punch (consistent/random)", "relayed via 1.2.3.4:49737", ... from one
// diagnostics entry; a "path" key, where the library gives one, is taken as it stands.
std::string describe_path(const godot::Dictionary& diagnostics);

// Whether a dotted host is loopback, private or link-local.
bool is_lan_host(const std::string& address);

// get_peer_path where the library has it; empty otherwise.
std::string peer_path(PeerNode& peer, int32_t peer_id);

class PathWatcher {
 public:
  // Reads the peer's diagnostics (call every few frames while connections may be under way).
  void sample(PeerNode& peer);
  // The path of the connection to the key (64 hex digits), or "unknown".
  std::string path_for(const std::string& key_hex) const;

 private:
  // By the first 16 hexadecimal digits of the remote key, as the diagnostics give it.
  std::map<std::string, godot::Dictionary> last_;
};

}  // namespace corvane::cli
