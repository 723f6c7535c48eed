/*
 * Turns a connector snapshot into the record a script reads. Plain fields are copied, and each
 * address goes through diagnostic_address; relay, server and relay_node stay empty unless the
 * snapshot's matching has_ flag is set.
 */
#include "engine/connection_diagnostic.h"

#include <algorithm>
#include <cstdio>

namespace corvane {

std::string diagnostic_address(const IPv4Address& a) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%u.%u.%u.%u:%u", unsigned(a.host[0]), unsigned(a.host[1]), unsigned(a.host[2]),
                unsigned(a.host[3]), unsigned(a.port));
  return buf;
}

ConnectionDiagnostic connection_diagnostic(const ConnectionSnapshot& s) {
  ConnectionDiagnostic d;
  d.id = int64_t(s.id);
  d.state = to_string(s.state);
  d.is_initiator = s.initiator;
  d.remote_pk = key_hex(s.remote_public_key).substr(0, 16);
  if (s.has_relay_address) d.relay = diagnostic_address(s.relay_address);
  if (s.has_server_address) d.server = diagnostic_address(s.server_address);
  d.punched_address = diagnostic_address(s.has_punched_address ? s.punched_address : IPv4Address{});
  d.punched = s.has_punched_address;
  d.holepunch_round = s.round;
  d.firewall_local = s.firewall_local;
  d.firewall_remote = s.firewall_remote;
  d.elapsed_ms = int64_t(s.elapsed);
  d.error = s.error;
  // Keeps the loop inside the fixed array should the count exceed it.
  const int n = std::min(s.remote_address_count, ConnectionSnapshot::kMaxRemoteAddresses);
  for (int i = 0; i < n; ++i) d.remote_addresses.push_back(diagnostic_address(s.remote_addresses[i]));
  d.relayed = s.relayed;
  if (s.has_relay_node) d.relay_node = diagnostic_address(s.relay_node);
  return d;
}

}  // namespace corvane
