#pragma once

// Reaches into a running UdxTransport for tests: peer records made by hand, the secret stream
// started with known keys, raw frames in and out. Every call runs on the network thread (posted
// as a task) and returns once it has run.

#include <functional>
#include <future>
#include <memory>
#include <vector>

#include "transport/udx_transport.h"

namespace corvane {

struct TransportTestHook {
  struct PeerState {
    bool found = false;
    bool alive = false;
    bool encrypted = false;
    bool header_sent = false;
    bool header_received = false;
    bool noise_ready = false;
    bool has_mux = false;
    bool engine_channel_open = false;
  };
  using BytesCallback = std::function<void(const uint8_t* data, size_t len)>;

  template <class F>
  static auto on_thread(UdxTransport& t, F f) -> decltype(f()) {
    auto done = std::make_shared<std::promise<decltype(f())>>();
    auto result = done->get_future();
    t.post([&f, done] {
      if constexpr (std::is_void_v<decltype(f())>) {
        f();
        done->set_value();
      } else {
        done->set_value(f());
      }
    });
    return result.get();
  }

  // An open peer record whose stream talks to 127.0.0.1:port.
  static bool add_peer(UdxTransport& t, int32_t id, uint32_t local_sid, uint32_t remote_sid, int32_t port) {
    return on_thread(t, [&] {
      PeerConnection* p = t.create_peer(id, local_sid, remote_sid, *IPv4Address::parse_host("127.0.0.1", port), true);
      if (p) p->phase = PeerPhase::kOpen;
      return p != nullptr;
    });
  }

  static void start_secret_stream(UdxTransport& t, int32_t id, const uint8_t send[32], const uint8_t receive[32],
                                  const uint8_t hash[64], bool initiator) {
    on_thread(t, [&] {
      if (PeerConnection* p = t.peers_.find(id)) t._start_secret_stream(*p, send, receive, hash, initiator);
    });
  }

  // The peer's ordered bytes go to on_bytes (on the network thread) instead of the transport.
  static void capture_stream(UdxTransport& t, int32_t id, BytesCallback on_bytes) {
    on_thread(t, [&] {
      if (PeerConnection* p = t.peers_.find(id))
        p->stream.read_start([cb = std::move(on_bytes)](udx::Stream&, const uint8_t* d, size_t n) { cb(d, n); });
    });
  }

  static void send_frame(UdxTransport& t, int32_t id, const std::vector<uint8_t>& body) {
    on_thread(t, [&] {
      if (PeerConnection* p = t.peers_.find(id)) t.send_raw_frame(*p, body.data(), body.size());
    });
  }

  static bool send_encrypted(UdxTransport& t, int32_t id, const std::vector<uint8_t>& message) {
    return on_thread(t, [&] {
      PeerConnection* p = t.peers_.find(id);
      return p && t._send_encrypted(*p, message.data(), message.size());
    });
  }

  // The peer must be noise ready within `ms` from now, or it is dropped.
  static void set_ready_deadline(UdxTransport& t, int32_t id, uint64_t ms) {
    on_thread(t, [&] {
      if (PeerConnection* p = t.peers_.find(id)) p->ready_deadline_ms = uv_now(&t.loop_) + ms;
      t._arm_direct_timer();
    });
  }

  static void set_crypto_in_limit(UdxTransport& t, size_t bytes) {
    on_thread(t, [&] { t.crypto_in_limit_ = bytes; });
  }

  // The received-packet queue's bound; a transport that is not running takes it at once.
  static void set_inbound_limit(UdxTransport& t, size_t bytes) {
    std::lock_guard<std::mutex> g(t.packet_lock_);
    t.inbound_limit_ = bytes;
  }

  // As if the DHT had found `count` peers (false without a DHT).
  static bool report_found_peers(UdxTransport& t, size_t count) {
    return on_thread(t, [&] {
      if (!t.dht_ || !t.dht_->on_peer_found) return false;
      for (size_t i = 0; i < count; i++) {
        Key32 key{};
        for (size_t b = 0; b < sizeof i; b++) key[b] = uint8_t(i >> (8 * b));
        t.dht_->on_peer_found(key);
      }
      return true;
    });
  }

  static bool crypto_worker_running(UdxTransport& t) {
    return on_thread(t, [&] { return t.crypto_.running(); });
  }

  static PeerState state(UdxTransport& t, int32_t id) {
    return on_thread(t, [&] {
      PeerState s;
      const PeerConnection* p = t.peers_.find(id);
      if (!p) return s;
      s.found = true;
      s.alive = p->alive();
      s.encrypted = p->encrypted;
      s.header_sent = p->header_sent;
      s.header_received = p->header_received;
      s.noise_ready = p->noise_ready;
      s.has_mux = p->mux != nullptr;
      s.engine_channel_open = p->engine_channel_open;
      return s;
    });
  }
};

}  // namespace corvane
