#pragma once

// ConnectorDht over VaelDht and the DhtRpc it runs on.

#include "connect/connector_dht.h"
#include "dht/vael_dht.h"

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

  VaelDht& dht() const { return dht_; }

 private:
  VaelDht& dht_;
};

}  // namespace corvane
