#pragma once

// RelayAdvertiser: makes a relay node findable. Once the node has claimed its DHT id (strangers
// reach it at its own address), it joins the relay topic to announce it, naming that address as
// the one relay address of its record for the topic (VaelDht::announce_relays); the DHT's topic
// schedule re-announces it from then on. A node that never claims (behind a NAT) never
// advertises: ends could not reach it.
//
// The owner calls tick() on its passes while the DHT runs. Network thread only.

#include "dht/vael_dht.h"

namespace corvane {

class RelayAdvertiser {
 public:
  RelayAdvertiser() = default;
  ~RelayAdvertiser();
  RelayAdvertiser(const RelayAdvertiser&) = delete;
  RelayAdvertiser& operator=(const RelayAdvertiser&) = delete;

  // Wraps the DHT's announce_relays (other topics still get what it gave); `dht` is borrowed.
  void attach(VaelDht& dht);
  void tick();
  // Leaves the topic and puts the DHT's earlier hook back.
  void detach();
  bool advertising() const { return joined_; }

 private:
  int _addresses(IPv4Address* out, int max) const;

  VaelDht* dht_ = nullptr;
  std::function<int(const Key32&, IPv4Address*, int)> previous_;
  bool joined_ = false;
};

}  // namespace corvane
