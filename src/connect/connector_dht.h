#pragma once

// What the DhtConnector asks of the peer DHT. VaelDhtLink is the real one (VaelDht and its
// DhtRpc); unit tests give the connector a scripted one.

#include <cstdint>
#include <functional>
#include <vector>

#include "dht/rpc/nat_samples.h"
#include "encoding/records.h"

namespace corvane {

// How a pairing request to a relay ended.
struct RelayPairOutcome {
  bool ok = false;
  bool answered = false;  // the relay answered (accepting or refusing); false: no answer in time
  uint32_t relay_stream_id = 0;
  const char* status = "";
};

class ConnectorDht {
 public:
  virtual ~ConnectorDht() = default;
  virtual const Key32& public_key() const = 0;
  // A FIND_PEER query; answers come back as on_peer_found. 0 when refused.
  virtual uint32_t find_peer(const Key32& public_key) = 0;
  // The IK opening through `relay`; the handshake id, 0 when the pool is full.
  virtual uint32_t send_handshake(const Key32& public_key, const IPv4Address& relay) = 0;
  virtual void listen() = 0;
  // A PEER_HOLEPUNCH request carrying `value`, tagged so the answer reaches the connector.
  virtual void send_holepunch(const IPv4Address& relay, const std::vector<uint8_t>& value, uint32_t tag) = 0;
  // How remote nodes see this node (NAT samples, the firewall class behind them).
  virtual const NatSamples& nat_samples() const = 0;
  // The interface addresses the transport gave the DHT.
  virtual int local_address_count() const = 0;
  virtual const IPv4Address* local_addresses() const = 0;
  // The node's own address, when the DHT knows one.
  virtual bool own_address(IPv4Address* out) const = 0;

  // ---- relays; a DHT without them keeps these (no relay is ever known) ----
  using RelayPairDone = std::function<void(const RelayPairOutcome& outcome)>;
  // The address of the relay with this key, when the node knows the relay.
  virtual bool relay_address(const Key32& /*relay_key*/, IPv4Address* /*out*/) { return false; }
  // Asks the relay to pair this end of a connection by the agreed token; `done` runs once, later,
  // unless cancelled. The attempt id, 0 when it could not start.
  virtual uint32_t pair_relay(const IPv4Address& /*relay*/, const uint8_t /*token*/[32], bool /*initiator*/,
                              uint32_t /*local_stream_id*/, RelayPairDone /*done*/) {
    return 0;
  }
  virtual void cancel_relay_pair(uint32_t /*attempt*/) {}
  // Whether pairing with the relay worked, so that relays that fail are chosen less.
  virtual void relay_outcome(const Key32& /*relay_key*/, bool /*ok*/) {}
};

}  // namespace corvane
