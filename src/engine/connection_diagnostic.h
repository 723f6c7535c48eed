#pragma once

// One DHT connection attempt as a script sees it in get_connection_diagnostics: the connector's
// snapshot with its addresses and key in text form.

#include <cstdint>
#include <string>
#include <vector>

#include "connect/dht_connection.h"

namespace corvane {

struct ConnectionDiagnostic {
  int64_t id = 0;
  std::string state;  // "IDLE" ... "FAILED", "UNKNOWN" for any other value
  bool is_initiator = false;
  std::string remote_pk;        // first 16 hexadecimal digits of the remote key
  std::string relay;            // "a.b.c.d:port", empty when none
  std::string server;           // "a.b.c.d:port", empty before the remote's address is known
  std::string punched_address;  // "a.b.c.d:port", zeros before a punch
  bool punched = false;
  int64_t holepunch_round = 0;
  int64_t firewall_local = 0;
  int64_t firewall_remote = 0;
  int64_t elapsed_ms = 0;
  std::string error;
  std::vector<std::string> remote_addresses;
  bool relayed = false;    // through a relay (pairing with it, or paired)
  std::string relay_node;  // "a.b.c.d:port" of that relay, empty until known
};

// "%u.%u.%u.%u:%u"
std::string diagnostic_address(const IPv4Address& a);
ConnectionDiagnostic connection_diagnostic(const ConnectionSnapshot& s);

}  // namespace corvane
