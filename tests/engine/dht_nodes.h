#pragma once

// DHT nodes in one process on loopback, each a plain CorvaneMultiplayerPeer driven the way the
// engine drives it (engine_loop.h), with every DHT signal recorded. A bootstrap node is a server
// on an ephemeral port that joins its own DHT alone; the other nodes join through it.
//
//   DhtNodes net;
//   DhtNode& a = net.add();                 // joined, waiting for the DHT to come up
//   ASSERT_TRUE(net.run_until([&] { return a.peer.get_dht_status().bootstrapped; }));

#include <sodium.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/corvane_multiplayer_peer.h"
#include "engine_loop.h"

namespace corvane::testkit {

struct ConnectFailure {
  std::vector<uint8_t> key;
  std::string reason;
};

class DhtNode : public EngineLoop {
 public:
  DhtNode() { keys = CorvaneMultiplayerPeer::generate_dht_keypair(); }

  void swarm_connection(int32_t peer_id, const std::vector<uint8_t>& key, bool) override {
    swarm.emplace_back(peer_id, key);
  }
  void dht_peer_found(const std::vector<uint8_t>& key) override { found.push_back(key); }
  void peer_connect_failed(const std::vector<uint8_t>& key, const std::string& reason) override {
    failures.push_back({key, reason});
  }
  void dht_put_complete(const std::vector<uint8_t>& key) override { puts.push_back(key); }
  void dht_get_complete(const std::vector<uint8_t>& key, const std::vector<uint8_t>& value) override {
    gets.emplace_back(key, value);
  }
  void dht_mutable_put_complete(bool success) override { mutable_puts.push_back(success); }
  void dht_mutable_get_complete(const std::vector<uint8_t>& key, const std::vector<uint8_t>& value,
                                int64_t seq) override {
    mutable_gets.push_back({key, value, seq});
  }
  int32_t id_of(const DhtNode& other) const { return peer_id_of_key(key_from(other.keys.public_key.data())); }
  bool connected_to(const DhtNode& other) const { return count(connected, id_of(other)) > 0; }
  int32_t send(int32_t target, const std::vector<uint8_t>& bytes) {
    peer._set_target_peer(target);
    peer._set_transfer_mode(kModeReliable);
    return peer._put_packet(bytes.data(), int32_t(bytes.size()));
  }
  bool received_from(const DhtNode& other, const std::vector<uint8_t>& bytes) const {
    for (const ReceivedPacket& p : packets) {
      if (p.peer == id_of(other) && p.bytes == bytes) return true;
    }
    return false;
  }

  ScriptKeyPair keys;
  std::vector<std::pair<int32_t, std::vector<uint8_t>>> swarm;
  std::vector<std::vector<uint8_t>> found;
  std::vector<ConnectFailure> failures;
  std::vector<std::vector<uint8_t>> puts;
  std::vector<std::pair<std::vector<uint8_t>, std::vector<uint8_t>>> gets;
  std::vector<bool> mutable_puts;
  struct MutableGet {
    std::vector<uint8_t> key, value;
    int64_t seq;
  };
  std::vector<MutableGet> mutable_gets;
};

class DhtNodes {
 public:
  // The bootstrap node: a server on an ephemeral loopback port, alone in its DHT.
  DhtNode& add_bootstrap() {
    DhtNode& n = _make();
    EXPECT_EQ(n.peer.create_server(0), kOk);
    port_ = n.peer.get_stats().bound_port;
    EXPECT_EQ(n.peer.join_dht(n.keys.public_key, n.keys.secret_key, {bootstrap()}), kOk);
    return n;
  }
  // A node joined through the bootstrap node.
  DhtNode& add() {
    DhtNode& n = _make();
    EXPECT_EQ(n.peer.join_dht(n.keys.public_key, n.keys.secret_key, {bootstrap()}), kOk);
    return n;
  }
  std::string bootstrap() const { return "127.0.0.1:" + std::to_string(port_); }

  // Runs every node's frame, 1 ms apart, until done() holds or the bound passes.
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds bound = std::chrono::seconds(20)) {
    auto until = std::chrono::steady_clock::now() + bound;
    for (;;) {
      for (auto& n : nodes_) n->frame();
      if (done()) return true;
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  bool all_bootstrapped() {
    for (auto& n : nodes_) {
      if (!n->peer.get_dht_status().bootstrapped) return false;
    }
    return true;
  }
  std::vector<std::unique_ptr<DhtNode>>& nodes() { return nodes_; }

 private:
  DhtNode& _make() {
    nodes_.push_back(std::make_unique<DhtNode>());
    return *nodes_.back();
  }

  std::vector<std::unique_ptr<DhtNode>> nodes_;
  int32_t port_ = 0;
};

}  // namespace corvane::testkit
