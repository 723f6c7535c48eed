#pragma once

// A relay node and end nodes on real udx sockets on 127.0.0.1, all on one libuv loop in the test
// thread. Every node runs DhtRpc and VaelDht on its own socket and udx instance, as a transport
// would; the relay node adds a RelayService behind VaelDht::on_relay_request, and each end a
// RelayClient behind on_relay_response. Everything is ticked every millisecond; the relay service
// may run on a clock the test moves by hand, so budgets and time-outs are exact.
//
//   RelayLoopback net;
//   RelayLoopback::End* a = net.add_end();
//   RelayLoopback::End* b = net.add_end();
//   ASSERT_TRUE(net.pair(*a, *b));        // both ends ask the relay and connect their streams
//   a->stream->write(...); net.run_until([&] { return b->received.size() == n; });

#include <uv.h>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "dht/rpc/dht_rpc.h"
#include "dht/vael_dht.h"
#include "relay/relay_client.h"
#include "relay/relay_service.h"
#include "udx/udx.h"

namespace corvane::test {

class RelayLoopback {
 public:
  struct Node {
    std::unique_ptr<udx::Instance> instance;
    udx::Socket socket;
    std::unique_ptr<DhtRpc> rpc;
    std::unique_ptr<VaelDht> dht;
    IPv4Address address;  // 127.0.0.1:port
  };

  struct End : Node {
    std::unique_ptr<RelayClient> client;
    std::unique_ptr<udx::Stream> stream;
    uint32_t stream_id = 0;
    RelayPairResult pairing;
    bool answered = false;
    std::vector<uint8_t> received;
    std::vector<std::vector<uint8_t>> messages;
    bool closed = false;
    udx::CloseStatus close_status = udx::CloseStatus::kNormal;
    bool finalized = false;
  };

  explicit RelayLoopback(const RelayLimits& limits = {}) {
    uv_loop_init(&loop_);
    relay_ = std::make_unique<Node>();
    open(*relay_);
    service_ = std::make_unique<RelayService>(relay_->socket, limits, 1);
    service_->set_responder(RelayService::respond_through(*relay_->rpc));
    relay_->dht->on_relay_request = [this](const DhtRequest& r) { return service_->handle_request(r, relay_now()); };
    manual_now_ = uv_now(&loop_);
    uv_timer_init(&loop_, &timer_);
    timer_.data = this;
    uv_timer_start(
        &timer_, [](uv_timer_t* t) { static_cast<RelayLoopback*>(t->data)->tick_all(); }, 1, 1);
  }

  ~RelayLoopback() { EXPECT_TRUE(close_all()); }

  End* add_end() {
    auto e = std::make_unique<End>();
    open(*e);
    e->stream_id = next_stream_id_++;
    End* raw = e.get();
    e->client = std::make_unique<RelayClient>(RelayClient::send_through(*e->rpc));
    e->dht->on_relay_response = [raw](int32_t tag, const DhtResponse& res) { raw->client->on_response(tag, res); };
    e->rpc->on_request_failed = [raw](int32_t tag, const IPv4Address&) { raw->client->on_request_failed(tag); };
    ends_.push_back(std::move(e));
    return raw;
  }

  // The end's stream, unconnected; `pair` and `ask` make one when there is none.
  void make_stream(End& e) {
    e.stream = std::make_unique<udx::Stream>();
    End* raw = &e;
    e.stream->init(
        *e.instance, e.stream_id,
        [raw](udx::Stream&, udx::CloseStatus st) {
          raw->closed = true;
          raw->close_status = st;
        },
        [raw](udx::Stream&) { raw->finalized = true; });
  }

  // One end asks the relay with `token`; once answered it connects its stream to the relay's.
  void ask(End& e, const Key32& token, bool initiator) {
    if (!e.stream) make_stream(e);
    End* raw = &e;
    e.client->pair(relay_->address, token.data(), initiator, e.stream_id, uv_now(&loop_),
                   [this, raw](uint32_t, const RelayPairResult& r) {
                     raw->pairing = r;
                     raw->answered = true;
                     if (r.ok) connect(*raw);
                   });
  }

  // Both ends ask with a fresh token; true once both were accepted and the relay joined them.
  bool pair(End& a, End& b, int max_ms = 10000) {
    const Key32 token = make_relay_token();
    ask(a, token, true);
    ask(b, token, false);
    const Key32 target = relay_pairing_target(token.data());
    return run_until(
        [&] {
          const RelaySplice* s = service_->find(target);
          return a.answered && b.answered && s && s->state() == SpliceState::kActive;
        },
        max_ms);
  }

  // Runs the loop until done() holds or max_ms of wall time pass (a guard against a hang, not a
  // measure); returns done().
  bool run_until(const std::function<bool()>& done, int max_ms = 20000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(max_ms);
    bool ok = done();
    while (!ok && std::chrono::steady_clock::now() < end) {
      uv_run(&loop_, UV_RUN_ONCE);
      ok = done();
    }
    return ok;
  }
  void run_for(int ms) {
    run_until([] { return false; }, ms);
  }

  // The relay service's clock: the loop's by default; once frozen it moves only by advance.
  void freeze_relay_clock() { frozen_ = true; }
  void advance_relay_clock(uint64_t ms) { manual_now_ += ms; }
  uint64_t relay_now() const { return frozen_ ? manual_now_ : uv_now(const_cast<uv_loop_t*>(&loop_)); }

  RelayService& service() { return *service_; }
  Node& relay() { return *relay_; }
  uv_loop_t* loop() { return &loop_; }

  // Ends every stream and handle; true when the loop then closes with nothing left.
  bool close_all() {
    if (closed_) return true;
    closed_ = true;
    service_->shutdown();
    for (auto& e : ends_) {
      if (e->stream && !e->closed) e->stream->destroy();
    }
    run_until(
        [&] {
          for (auto& e : ends_) {
            if (e->stream && !e->finalized) return false;
          }
          return service_->splice_count() == 0;
        },
        5000);
    for (auto& e : ends_) e->socket.close();
    relay_->socket.close();
    uv_close(reinterpret_cast<uv_handle_t*>(&timer_), nullptr);
    for (int i = 0; i < 1000 && uv_loop_alive(&loop_); ++i) uv_run(&loop_, UV_RUN_NOWAIT);
    service_.reset();
    for (auto& e : ends_) e->stream.reset();
    ends_.clear();
    relay_.reset();
    return uv_loop_close(&loop_) == 0;
  }

 private:
  void open(Node& n) {
    n.instance = std::make_unique<udx::Instance>(&loop_);
    n.socket.init(*n.instance);
    n.socket.bind(0);
    n.address = IPv4Address::from(127, 0, 0, 1, n.socket.port());
    n.rpc = std::make_unique<DhtRpc>();
    Node* raw = &n;
    n.rpc->set_socket([raw](const IPv4Address& to, const uint8_t* p, size_t len) { raw->socket.send(to, p, len); });
    n.rpc->set_bound_address(IPv4Address::from(0, 0, 0, 0, n.socket.port()));
    n.rpc->tick(uv_now(&loop_));
    n.dht = std::make_unique<VaelDht>();
    n.dht->init(*n.rpc, Ed25519KeyPair::generate());
    n.socket.recv_start([this, raw](udx::Socket&, const uint8_t* p, size_t len, const IPv4Address& from) {
      if (len < 1 || (p[0] != kDhtRequestType && p[0] != kDhtResponseType)) return;
      raw->rpc->tick(uv_now(&loop_));
      raw->rpc->on_message(p, len, from);
    });
  }

  void connect(End& e) {
    End* raw = &e;
    e.stream->connect(e.socket, e.pairing.relay_stream_id, relay_->address);
    e.stream->read_start(
        [raw](udx::Stream&, const uint8_t* d, size_t n) { raw->received.insert(raw->received.end(), d, d + n); });
    e.stream->recv_start([raw](udx::Stream&, const uint8_t* d, size_t n) { raw->messages.emplace_back(d, d + n); });
  }

  void tick_all() {
    const uint64_t now = uv_now(&loop_);
    relay_->rpc->tick(now);
    relay_->dht->tick(now);
    service_->tick(relay_now());
    for (auto& e : ends_) {
      e->rpc->tick(now);
      e->dht->tick(now);
      e->client->tick(now);
    }
  }

  uv_loop_t loop_;
  uv_timer_t timer_;
  std::unique_ptr<Node> relay_;
  std::unique_ptr<RelayService> service_;
  std::vector<std::unique_ptr<End>> ends_;
  uint32_t next_stream_id_ = 0x40000001;
  bool frozen_ = false;
  uint64_t manual_now_ = 0;
  bool closed_ = false;
};

}  // namespace corvane::test
