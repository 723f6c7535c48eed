#pragma once

// Engine peers on 127.0.0.1 that meet through a relay: a relay node (a DHT node of its own with
// relaying on) and two players with force-relay, so their connection is spliced by the relay.
// Each peer is polled the way the engine polls it, once a millisecond, from the test thread.
//
//   EnginePeer relay;  ASSERT_TRUE(relay.start_relay(port));
//   EnginePeer a, b;   ASSERT_TRUE(connect_by_key(a, b, relay.bootstrap()));

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "encoding/records.h"
#include "engine/corvane_multiplayer_peer.h"
#include "testkit/loopback_port.h"
#include "transport/dht_link.h"

namespace corvane::test {

using Bytes = std::vector<uint8_t>;
using EngineClock = std::chrono::steady_clock;

class EnginePeer : public PeerSignalSink {
 public:
  EnginePeer() : keys_(CorvaneMultiplayerPeer::generate_dht_keypair()) { peer.set_signal_sink(this); }
  ~EnginePeer() override { peer._close(); }

  // A relay node, the first of its DHT, on 127.0.0.1:port (0: any).
  bool start_relay(uint16_t port) {
    if (peer.set_bind_address("127.0.0.1") != kOk || peer.set_relay_enabled(true) != kOk) return false;
    if (peer.create_server(port) != kOk) return false;
    port_ = peer.get_stats().bound_port;
    return join({bootstrap()});
  }
  std::string bootstrap() const { return "127.0.0.1:" + std::to_string(port_); }

  bool join(const std::vector<std::string>& list) {
    return peer.join_dht(keys_.public_key, keys_.secret_key, list) == kOk;
  }
  const Bytes& public_key() const { return keys_.public_key; }
  int32_t id() const { return peer_id_of_key(key_from(keys_.public_key.data())); }

  void frame() {
    peer._poll();
    while (peer._get_available_packet_count() > 0) {
      const int32_t from = peer._get_packet_peer();
      const uint8_t* buf = nullptr;
      int32_t size = 0;
      if (peer._get_packet(&buf, &size) != kOk) break;
      packets[from].emplace_back(buf, buf + size);
    }
  }
  void send(int32_t to, const Bytes& data) {
    peer._set_target_peer(to);
    peer._set_transfer_mode(kModeReliable);
    peer._put_packet(data.data(), static_cast<int32_t>(data.size()));
  }

  void peer_connected(int32_t id) override { connected[id]++; }
  void peer_disconnected(int32_t id) override { disconnected[id]++; }

  CorvaneMultiplayerPeer peer;
  std::map<int32_t, int> connected;
  std::map<int32_t, int> disconnected;
  std::map<int32_t, std::vector<Bytes>> packets;

 private:
  ScriptKeyPair keys_;
  uint16_t port_ = 0;
};

// Frames every peer 1 ms apart until done() or bound_ms of wall time (a guard, not a measure).
inline bool frames_until(const std::vector<EnginePeer*>& peers, const std::function<bool()>& done, int bound_ms) {
  const EngineClock::time_point until = EngineClock::now() + std::chrono::milliseconds(bound_ms);
  for (;;) {
    for (EnginePeer* p : peers) p->frame();
    if (done()) return true;
    if (EngineClock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// A relay node with two plain DHT nodes beside it (a lone node has nobody to announce to).
// start() returns once the relay has announced itself, so players that join later find it in
// their first lookups: a node does not look in its own store, so a player that joined first and
// was asked to hold the announcement would never find the relay in a DHT this small.
struct RelayNet {
  EnginePeer relay;
  EnginePeer helpers[2];
  std::vector<EnginePeer*> nodes() { return {&relay, &helpers[0], &helpers[1]}; }
  bool start(uint16_t port, int bound_ms = 30000) {
    if (!relay.start_relay(port)) return false;
    for (EnginePeer& h : helpers) {
      if (!h.join({relay.bootstrap()})) return false;
    }
    return frames_until(
        nodes(), [this] { return relay.peer.get_dht_status().relay_advertised; }, bound_ms);
  }
};

using testkit::free_loopback_port;

// `a` listens by key, `b` dials it, both with force-relay unless `force_relay` is false; once
// both know a relay (a connection attempt that finds none fails at once). True once both report
// the other connected. `others` are framed too (an in-process relay).
// Both players join through `bootstrap` until each knows a relay.
inline bool join_both(EnginePeer& a, EnginePeer& b, const std::string& bootstrap, bool force_relay,
                      const std::vector<EnginePeer*>& all) {
  a.peer.set_force_relay(force_relay);
  b.peer.set_force_relay(force_relay);
  if (!a.join({bootstrap}) || !b.join({bootstrap})) return false;
  auto ready = [](EnginePeer& p) {
    const DhtStatus s = p.peer.get_dht_status();
    return s.bootstrapped && s.relays_known > 0;
  };
  return frames_until(
      all, [&] { return ready(a) && ready(b); }, 30000);
}

// a listens and b dials it by key, until both are connected.
inline bool dial_by_key(EnginePeer& a, EnginePeer& b, const std::vector<EnginePeer*>& all) {
  a.peer.listen_on_dht();
  frames_until(
      all, [] { return false; }, 1500);  // a's record reaches the node that holds it
  b.peer.connect_to_peer(a.public_key());
  return frames_until(
      all, [&] { return a.connected.count(b.id()) && b.connected.count(a.id()); }, 30000);
}

inline bool connect_by_key(EnginePeer& a, EnginePeer& b, const std::string& bootstrap, bool force_relay = true,
                           std::vector<EnginePeer*> others = {}) {
  std::vector<EnginePeer*> all = others;
  all.push_back(&a);
  all.push_back(&b);
  return join_both(a, b, bootstrap, force_relay, all) && dial_by_key(a, b, all);
}

}  // namespace corvane::test
