/*
 * Wraps the DHT's announce_relays hook so the relay topic is answered with the node's own address
 * while other topics go on to the earlier hook, and joins the topic from tick(), trying again on
 * later calls until join_topic succeeds.
 */
#include "relay/relay_advertiser.h"

#include "common/log.h"
#include "relay/relay_messages.h"

namespace corvane {

RelayAdvertiser::~RelayAdvertiser() {
  if (dht_) dht_->announce_relays = previous_;
}

void RelayAdvertiser::attach(VaelDht& dht) {
  // Without this, attaching twice to one DHT would save our own lambda as previous_, and it would
  // call itself for other topics without end.
  detach();
  dht_ = &dht;
  previous_ = dht.announce_relays;
  dht.announce_relays = [this](const Key32& topic, IPv4Address* out, int max) {
    if (topic == relay_topic()) return _addresses(out, max);
    return previous_ ? previous_(topic, out, max) : 0;
  };
}

int RelayAdvertiser::_addresses(IPv4Address* out, int max) const {
  const DhtRpc* rpc = dht_ ? dht_->rpc() : nullptr;
  if (!rpc || !rpc->has_id() || max < 1) return 0;
  out[0] = rpc->own_address();
  return 1;
}

void RelayAdvertiser::tick() {
  if (joined_ || !dht_ || !dht_->rpc() || !dht_->rpc()->has_id()) return;
  joined_ = dht_->join_topic(relay_topic(), true, false);
  if (joined_) {
    CVP_LOG("[RelayService] advertising the relay at %s\n", dht_->rpc()->own_address().to_string().c_str());
  }
}

void RelayAdvertiser::detach() {
  if (!dht_) return;
  if (joined_) dht_->leave_topic(relay_topic());
  joined_ = false;
  dht_->announce_relays = previous_;
  previous_ = nullptr;
  dht_ = nullptr;
}

}  // namespace corvane
