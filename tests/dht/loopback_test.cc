// VaelDht over real udx sockets on loopback: three bootstrap nodes on 127.0.0.1, 127.0.0.2 and
// 127.0.0.3 (each listing the other two, as the transport's default list does) start at the same
// moment as the players, and the players, announcing at once, find each other by topic and by key.
#include <gtest/gtest.h>
#include <uv.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "dht/vael_dht.h"
#include "udx/udx.h"

namespace corvane {
namespace {

// Runs nine DHT nodes in one process, on one libuv loop, each with its own UDP socket on loopback.
// A node is first bound, which fixes its address and key, and then started, which wires socket,
// RPC and DHT together. From then on a 1 ms timer and arriving datagrams drive it, and peers it
// hears of are collected in `found`. The test alternates between turning the loop and checking a
// condition, so there is no locking and nothing moves outside run_until.
struct LoopNode {
  udx::Socket socket;
  std::unique_ptr<DhtRpc> rpc;
  std::unique_ptr<VaelDht> dht;
  Ed25519KeyPair keys;
  IPv4Address address;
  std::vector<std::pair<uint32_t, Key32>> found;  // (qid, key)
};

// Nodes are held by unique_ptr so that the raw LoopNode pointers handed out by bind(), and
// captured in the callbacks, stay valid while the vector grows. They die with this object.
class LoopbackVael {
 public:
  LoopbackVael() {
    uv_loop_init(&loop_);
    inst_ = std::make_unique<udx::Instance>(&loop_);
    uv_timer_init(&loop_, &timer_);
    timer_.data = this;
    // The timer repeats every millisecond. Besides ticking the nodes, it keeps run_until from
    // blocking for long when no datagram arrives.
    uv_timer_start(
        &timer_, [](uv_timer_t* t) { static_cast<LoopbackVael*>(t->data)->tick_all(); }, 1, 1);
  }
  ~LoopbackVael() {
    // Order matters here: uv_close completes only on a later loop turn, so the loop is run, for at
    // most 1000 turns, before the memory behind the handles goes away. The nodes are freed before
    // the udx instance their sockets were initialised on, and the loop is closed last.
    for (auto& n : nodes_) n->socket.close();
    uv_close(reinterpret_cast<uv_handle_t*>(&timer_), nullptr);
    for (int i = 0; i < 1000 && uv_loop_alive(&loop_); ++i) uv_run(&loop_, UV_RUN_NOWAIT);
    nodes_.clear();
    inst_.reset();
    uv_loop_close(&loop_);
  }

  // A socket bound to `host` (port 0: ephemeral); nothing runs yet.
  LoopNode* bind(const IPv4Address& host) {
    auto n = std::make_unique<LoopNode>();
    if (n->socket.init(*inst_) != 0 || n->socket.bind(host) != 0) return nullptr;
    n->address = host;
    n->address.port = n->socket.port();
    if (n->address.is_zero() || n->address.host[0] == 0) n->address = IPv4Address::from(127, 0, 0, 1, n->address.port);
    uint8_t seed[32] = {};
    // The count is read before push_back, so the first node gets 1 and the ninth 9: distinct keys
    // that are the same on each run.
    seed[0] = static_cast<uint8_t>(nodes_.size() + 1);
    seed[1] = 0x5A;
    n->keys = Ed25519KeyPair::from_seed(seed);
    nodes_.push_back(std::move(n));
    return nodes_.back().get();
  }

  // Builds the node's DHT with this bootstrap list and bootstraps it.
  void start(LoopNode* n, const std::vector<std::string>& bootstrap, const IPv4Address& bound) {
    n->rpc = std::make_unique<DhtRpc>();
    n->rpc->set_socket([n](const IPv4Address& to, const uint8_t* p, size_t len) { n->socket.send(to, p, len); });
    n->rpc->set_bootstrap_nodes(bootstrap);
    n->rpc->set_bound_address(bound);
    n->rpc->set_local_addresses(&n->address, 1);
    n->rpc->tick(uv_now(&loop_));
    n->dht = std::make_unique<VaelDht>();
    n->dht->init(*n->rpc, n->keys);
    n->dht->on_peer_found = [n](uint32_t qid, const FoundPeer& p) { n->found.emplace_back(qid, p.public_key); };
    n->dht->tick(uv_now(&loop_));
    n->socket.recv_start([this, n](udx::Socket&, const uint8_t* p, size_t len, const IPv4Address& from) {
      // The length test comes first because p[0] may not be read from an empty datagram. What is
      // neither a DHT request nor a response is dropped.
      if (len < 1 || (p[0] != kDhtRequestType && p[0] != kDhtResponseType)) return;
      // Both clocks are brought up to the loop's time before the message is handled, rather than
      // leaving them at the last timer tick.
      n->rpc->tick(uv_now(&loop_));
      n->dht->tick(uv_now(&loop_));
      n->rpc->on_message(p, len, from);
    });
    n->rpc->bootstrap();
  }

  // Checks `done` before the first turn, so a condition that already holds needs no loop turn. It
  // returns false once max_ms has passed without success.
  bool run_until(const std::function<bool()>& done, int max_ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(max_ms);
    bool ok = done();
    while (!ok && std::chrono::steady_clock::now() < end) {
      uv_run(&loop_, UV_RUN_ONCE);
      ok = done();
    }
    return ok;
  }

 private:
  void tick_all() {
    const uint64_t now = uv_now(&loop_);
    for (auto& n : nodes_) {
      // Bound but not yet started nodes have no rpc. start() sets rpc and dht without a loop turn
      // in between, so testing one covers both.
      if (!n->rpc) continue;
      n->rpc->tick(now);
      n->dht->tick(now);
    }
  }

  uv_loop_t loop_;
  uv_timer_t timer_;
  std::unique_ptr<udx::Instance> inst_;
  std::vector<std::unique_ptr<LoopNode>> nodes_;
};

// A qid of 0 accepts a find from any query; another value accepts only finds reported under that
// query.
bool has_found(const LoopNode* n, const Key32& key, uint32_t qid = 0) {
  return std::any_of(n->found.begin(), n->found.end(),
                     [&](const auto& f) { return f.second == key && (!qid || f.first == qid); });
}

TEST(VaelDhtLoopback, PlayersStartingWithThreeBootstrapNodesMeetByTopicAndByKey) {
  LoopbackVael net;
  std::vector<LoopNode*> boot;
  for (uint8_t h = 1; h <= 3; ++h) {
    LoopNode* b = net.bind(IPv4Address::from(127, 0, 0, h, 0));
    ASSERT_NE(b, nullptr) << int(h);
    boot.push_back(b);
  }
  std::vector<LoopNode*> players;
  for (int i = 0; i < 6; ++i) {
    LoopNode* p = net.bind(IPv4Address::from(0, 0, 0, 0, 0));
    ASSERT_NE(p, nullptr);
    players.push_back(p);
  }
  std::vector<std::string> all;
  for (LoopNode* b : boot) all.push_back(b->address.to_string());
  // Everything starts together: no node has an id when the players first announce.
  const Key32 lobby = blake2b256(reinterpret_cast<const uint8_t*>("lobby"), 5);
  for (LoopNode* b : boot) {
    std::vector<std::string> others;
    for (LoopNode* o : boot) {
      if (o != b) others.push_back(o->address.to_string());
    }
    net.start(b, others, b->address);
  }
  for (LoopNode* p : players) {
    net.start(p, all, IPv4Address::from(0, 0, 0, 0, p->address.port));
    p->dht->listen();
    ASSERT_TRUE(p->dht->join_topic(lobby, true, true));
  }
  const auto t0 = std::chrono::steady_clock::now();
  // Needs all 30 ordered pairs (6 players times 5 others): A finding B does not count as B finding
  // A.
  auto all_met = [&] {
    for (LoopNode* a : players) {
      for (LoopNode* b : players) {
        if (a != b && !has_found(a, key_from(b->keys.public_key))) return false;
      }
    }
    return true;
  };
  ASSERT_TRUE(net.run_until(all_met, 20000));
  const auto met_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  for (LoopNode* b : boot) EXPECT_TRUE(b->rpc->has_id()) << b->address.to_string();
  // Their first announces went out before any node had an id; the retries land.
  auto all_held = [&] {
    for (LoopNode* p : players) {
      const Key32 target = blake2b256(key_from(p->keys.public_key));
      int holders = 0;
      // Each comparison adds 0 or 1, so this counts the nodes holding a live self announcement,
      // judged by the holder's own clock. One holder per player is enough.
      for (LoopNode* o : boot) holders += o->dht->announce_store().find_self(target, o->dht->now()) != nullptr;
      for (LoopNode* o : players) holders += o->dht->announce_store().find_self(target, o->dht->now()) != nullptr;
      if (holders == 0) return false;
    }
    return true;
  };
  EXPECT_TRUE(net.run_until(all_held, 10000));

  // The query ids are kept because the players already found these keys by topic; matching on the
  // id makes the check wait for the find_peer answers themselves.
  std::vector<std::tuple<LoopNode*, Key32, uint32_t>> asks;
  for (LoopNode* a : players) {
    for (LoopNode* b : players) {
      if (a == b) continue;
      const Key32 key = key_from(b->keys.public_key);
      asks.emplace_back(a, key, a->dht->find_peer(key));
    }
  }
  EXPECT_TRUE(net.run_until(
      [&] {
        return std::all_of(asks.begin(), asks.end(),
                           [](const auto& t) { return has_found(std::get<0>(t), std::get<1>(t), std::get<2>(t)); });
      },
      10000));
  std::fprintf(stderr, "[loopback] 6 players and 3 bootstrap nodes started together: met by topic after %lld ms\n",
               static_cast<long long>(met_ms));
}

}  // namespace
}  // namespace corvane
