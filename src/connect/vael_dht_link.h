#pragma once

// ConnectorDht over VaelDht and the DhtRpc it runs on, and the relays its owner gives it.

#include "connect/connector_dht.h"
#include "dht/vael_dht.h"
#include "relay/relay_client.h"
#include "relay/relay_directory.h"

namespace corvane {

class VaelDhtLink : public ConnectorDht {
 public:
  // `dht` must be initialised (it has its rpc) and outlive the link.
  explicit VaelDhtLink(VaelDht& dht) : dht_(dht) {}

  const Key32& public_key() const override { return dht_.public_key(); }
  uint32_t find_peer(const Key32& public_key) override { return dht_.find_peer(public_key); }
  uint32_t send_handshake(const Key32& public_key, const IPv4Address& relay) override {
    return dht_.send_handshake(public_key, relay);
  }
  void listen() override { dht_.listen(); }
  void send_holepunch(const IPv4Address& relay, const std::vector<uint8_t>& value, uint32_t tag) override;
  const NatSamples& nat_samples() const override { return dht_.rpc()->nat_samples(); }
  int local_address_count() const override { return dht_.rpc()->local_address_count(); }
  const IPv4Address* local_addresses() const override { return dht_.rpc()->local_addresses(); }
  bool own_address(IPv4Address* out) const override;

  // The relays known to the node and the pairing client (both borrowed; null: none).
  void set_relays(RelayDirectory* directory, RelayClient* client) {
    directory_ = directory;
    client_ = client;
  }
  bool relay_address(const Key32& relay_key, IPv4Address* out) override;
  uint32_t pair_relay(const IPv4Address& relay, const uint8_t token[32], bool initiator, uint32_t local_stream_id,
                      RelayPairDone done) override;
  void cancel_relay_pair(uint32_t attempt) override;
  void relay_outcome(const Key32& relay_key, bool ok) override;

  VaelDht& dht() const { return dht_; }

 private:
  // Our tuning constant: how often an unknown relay makes the directory look again.
  static constexpr uint64_t kRelayRefreshMs = 2000;

  VaelDht& dht_;
  RelayDirectory* directory_ = nullptr;
  RelayClient* client_ = nullptr;
  uint64_t last_refresh_ = 0;
  bool refreshed_ = false;
};

}  // namespace corvane
