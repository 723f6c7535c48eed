#pragma once

// Reaches into a running UdxTransport's DHT side for tests: hands over connections made by hand
// (as the connector would after an IK handshake), reads the peer a key ended up with and the LAN
// list the DHT was given. Every call runs on the network thread and returns once it has run.

#include <future>
#include <memory>
#include <optional>
#include <vector>

#include "transport/udx_transport.h"

namespace corvane {

// One side of a connection as the connector hands it over.
struct HandOff {
  Key32 remote_key{};
  bool initiator = false;
  uint32_t local_stream_id = 0;
  uint32_t remote_stream_id = 0;
  IPv4Address address;
  uint8_t send_key[32] = {};
  uint8_t receive_key[32] = {};
  uint8_t handshake_hash[64] = {};
};

struct DhtTestHook {
  template <class F>
  static void on_thread(UdxTransport& t, F f) {
    auto done = std::make_shared<std::promise<void>>();
    auto ran = done->get_future();
    t.post([&f, done] {
      f();
      done->set_value();
    });
    ran.wait();
  }

  // Hands every connection over in one go, so none of them sees network traffic in between.
  static void hand_over(UdxTransport& t, const std::vector<HandOff>& list) {
    on_thread(t, [&] {
      for (const HandOff& h : list) {
        DhtConnection c;
        c.initiator = h.initiator;
        c.remote_public_key = h.remote_key;
        c.handshake_id = h.local_stream_id;
        c.remote_stream_id = h.remote_stream_id;
        c.punched_address = h.address;
        c.has_punched_address = true;
        std::copy(h.send_key, h.send_key + 32, c.send_key);
        std::copy(h.receive_key, h.receive_key + 32, c.receive_key);
        std::copy(h.handshake_hash, h.handshake_hash + 64, c.handshake_hash);
        t._dht_on_connected(1, c, ConnectionPath::kDirect);
      }
    });
  }

  // The local stream id of the peer at that id, if there is one.
  static std::optional<uint32_t> local_stream_id(UdxTransport& t, int32_t peer_id) {
    std::optional<uint32_t> sid;
    on_thread(t, [&] {
      if (const PeerConnection* p = t.peers_.find(peer_id)) sid = p->local_stream_id;
    });
    return sid;
  }

  // Destroys the peer's stream, as a stream that timed out would end.
  static void kill_stream(UdxTransport& t, int32_t peer_id) {
    on_thread(t, [&] {
      if (PeerConnection* p = t.peers_.find(peer_id)) p->stream.destroy();
    });
  }

  static std::vector<IPv4Address> lan_addresses(UdxTransport& t) {
    std::vector<IPv4Address> out;
    on_thread(t, [&] {
      if (!t.dht_) return;
      const DhtRpc& rpc = t.dht_->rpc();
      out.assign(rpc.local_addresses(), rpc.local_addresses() + rpc.local_address_count());
    });
    return out;
  }

  // The relay service's tamper hook (RelaySplice::Tamper), run on the network thread; nothing
  // unless relaying is on and the DHT is up.
  static void set_relay_tamper(UdxTransport& t, RelaySplice::Tamper f) {
    on_thread(t, [&] {
      if (t.dht_) t.dht_->set_relay_tamper_for_test(std::move(f));
    });
  }

  static int bootstrap_count(UdxTransport& t) {
    int n = -1;
    on_thread(t, [&] { n = t.dht_ ? t.dht_->rpc().bootstrap_list().count() : -1; });
    return n;
  }
};

}  // namespace corvane
