#pragma once

// What CorvaneMultiplayerPeer hands to the outside world: signal emissions and console lines. The
// engine binding forwards them to the engine's signals and print function; tests record them.
// Every method has an empty default, so a sink overrides only what it needs.

#include <cstdint>
#include <string>
#include <vector>

namespace corvane {

class PeerSignalSink {
 public:
  virtual ~PeerSignalSink() = default;
  // The engine's own multiplayer peer signals.
  virtual void peer_connected(int32_t /*id*/) {}
  virtual void peer_disconnected(int32_t /*id*/) {}
  // The class's own signals.
  virtual void dht_peer_found(const std::vector<uint8_t>& /*public_key*/) {}
  virtual void swarm_connection(int32_t /*peer_id*/, const std::vector<uint8_t>& /*public_key*/, bool /*is_client*/) {}
  virtual void dht_put_complete(const std::vector<uint8_t>& /*key*/) {}
  virtual void dht_get_complete(const std::vector<uint8_t>& /*key*/, const std::vector<uint8_t>& /*value*/) {}
  virtual void dht_mutable_put_complete(bool /*success*/) {}
  virtual void dht_mutable_get_complete(const std::vector<uint8_t>& /*public_key*/,
                                        const std::vector<uint8_t>& /*value*/, int64_t /*seq*/) {}
  // A DHT connection attempt this node started ended without a connection.
  virtual void peer_connect_failed(const std::vector<uint8_t>& /*public_key*/, const std::string& /*reason*/) {}
};

// The engine's console print (always shown, whatever the logging switches say).
class PeerConsole {
 public:
  virtual ~PeerConsole() = default;
  virtual void print(const std::string& line) = 0;
};

}  // namespace corvane
