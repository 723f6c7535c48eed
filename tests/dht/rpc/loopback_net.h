#pragma once

// DhtRpc nodes on real udx sockets on loopback, all on one libuv loop in the calling thread, each
// ticked every millisecond. Used by the loopback tests and by bench_dht.

#include <uv.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dht/rpc/dht_rpc.h"
#include "udx/udx.h"

namespace corvane::test {

class LoopbackDht {
 public:
  struct Node {
    udx::Socket socket;
    std::unique_ptr<DhtRpc> rpc;
    IPv4Address address;  // 127.0.0.1:port
  };

  LoopbackDht() {
    uv_loop_init(&loop_);
    inst_ = std::make_unique<udx::Instance>(&loop_);
    uv_timer_init(&loop_, &timer_);
    timer_.data = this;
    uv_timer_start(
        &timer_, [](uv_timer_t* t) { static_cast<LoopbackDht*>(t->data)->tick_all(); }, 1, 1);
  }

  ~LoopbackDht() {
    for (auto& n : nodes_) n->socket.close();
    uv_close(reinterpret_cast<uv_handle_t*>(&timer_), nullptr);
    for (int i = 0; i < 1000 && uv_loop_alive(&loop_); ++i) uv_run(&loop_, UV_RUN_NOWAIT);
    nodes_.clear();
    inst_.reset();
    uv_loop_close(&loop_);
  }

  // A node on an ephemeral port; bootstrap nodes get no list, the others the bootstrap nodes so far.
  Node* add(bool bootstrap_node) {
    auto n = std::make_unique<Node>();
    if (n->socket.init(*inst_) != 0 || n->socket.bind(0) != 0) return nullptr;
    n->address = IPv4Address::from(127, 0, 0, 1, n->socket.port());
    n->rpc = std::make_unique<DhtRpc>();
    Node* raw = n.get();
    n->rpc->set_socket([raw](const IPv4Address& to, const uint8_t* p, size_t len) { raw->socket.send(to, p, len); });
    n->rpc->set_bound_address(IPv4Address::from(0, 0, 0, 0, n->socket.port()));
    n->rpc->set_local_addresses(&n->address, 1);
    n->rpc->tick(uv_now(&loop_));
    n->socket.recv_start([this, raw](udx::Socket&, const uint8_t* p, size_t len, const IPv4Address& from) {
      if (len < 1 || (p[0] != kDhtRequestType && p[0] != kDhtResponseType)) return;
      raw->rpc->tick(uv_now(&loop_));
      raw->rpc->on_message(p, len, from);
    });
    if (bootstrap_node)
      bootstrap_.push_back(n->address.to_string());
    else
      n->rpc->set_bootstrap_nodes(bootstrap_);
    nodes_.push_back(std::move(n));
    return raw;
  }

  void start(Node* n) { n->rpc->bootstrap(); }
  size_t size() const { return nodes_.size(); }
  Node* node(size_t i) { return nodes_[i].get(); }
  uv_loop_t* loop() { return &loop_; }

  // Runs the loop until done() holds or max_ms of wall time pass; returns done().
  bool run_until(const std::function<bool()>& done, int max_ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(max_ms);
    bool ok = done();
    while (!ok && std::chrono::steady_clock::now() < end) {
      uv_run(&loop_, UV_RUN_ONCE);
      ok = done();
    }
    return ok;
  }

  size_t claimed() const {
    size_t n = 0;
    for (const auto& node : nodes_) n += node->rpc->has_id();
    return n;
  }

 private:
  void tick_all() {
    const uint64_t now = uv_now(&loop_);
    for (auto& n : nodes_) n->rpc->tick(now);
  }

  uv_loop_t loop_;
  uv_timer_t timer_;
  std::unique_ptr<udx::Instance> inst_;
  std::vector<std::unique_ptr<Node>> nodes_;
  std::vector<std::string> bootstrap_;
};

}  // namespace corvane::test
