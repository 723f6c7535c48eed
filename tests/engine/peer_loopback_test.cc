// Engine peers end to end on loopback, driven the way the engine drives them (engine_loop.h).
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>

#include "engine/corvane_multiplayer_peer.h"
#include "engine_loop.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using testkit::EngineLoop;

// The peer keeps target, channel and mode between packets, so each call sets all of them before
// sending. Returns the peer's error code, which the tests compare.
int32_t put(EngineLoop& e, int32_t target, int32_t channel, int32_t mode, const std::vector<uint8_t>& bytes) {
  e.peer._set_target_peer(target);
  e.peer._set_transfer_channel(channel);
  e.peer._set_transfer_mode(mode);
  return e.peer._put_packet(bytes.data(), int32_t(bytes.size()));
}

// A server, its clients and the port they dial. Clients live behind pointers because their peers
// hold the address of the EngineLoop, which must not change when the vector grows.
class PeerLoopback : public ::testing::Test {
 protected:
  // Can be called again once the server is closed; port then holds the newly bound one, which may
  // differ from the last.
  void start_server() {
    ASSERT_EQ(server.peer.create_server(0), kOk);
    port = server.peer.get_stats().bound_port;
    ASSERT_GT(port, 0);
  }
  EngineLoop& add_client() {
    clients.push_back(std::make_unique<EngineLoop>());
    EngineLoop& c = *clients.back();
    EXPECT_EQ(c.peer.create_client("127.0.0.1", port), kOk);
    return c;
  }
  // Frames every peer until each client is connected and the server has seen them all.
  bool settle(const std::function<bool()>& done) {
    return server.run_until([&] {
      for (auto& c : clients) c->frame();
      return done();
    });
  }
  // Compares the number of connect signals ever recorded with the number of clients. The list
  // never shrinks, so this fits only while each client in the vector has been accepted exactly
  // once.
  bool all_connected() {
    return settle([&] {
      for (auto& c : clients) {
        if (c->peer._get_connection_status() != 2) return false;
      }
      return server.connected.size() == clients.size();
    });
  }

  EngineLoop server;
  std::vector<std::unique_ptr<EngineLoop>> clients;
  int32_t port = 0;
};

TEST_F(PeerLoopback, ServerAndThreeClientsExchangeOnEveryChannel) {
  start_server();
  EXPECT_EQ(server.console, (std::vector<std::string>{"[CorvanePeer] Server started on port " + std::to_string(port)}));
  for (int i = 0; i < 3; i++) add_client();
  for (auto& c : clients) {
    EXPECT_EQ(c->peer._get_connection_status(), 1);  // connecting until the server accepts
    EXPECT_EQ(c->console.back(), "[CorvanePeer] Connecting to 127.0.0.1:" + std::to_string(port));
  }
  ASSERT_TRUE(all_connected());

  // The ids the server reports are the ids the clients report for themselves.
  std::set<int32_t> ids;
  for (auto& c : clients) {
    ids.insert(c->peer._get_unique_id());
    EXPECT_EQ(c->connected, (std::vector<int32_t>{1}));
    EXPECT_TRUE(c->peer._is_server_relay_supported());
  }
  EXPECT_EQ(std::set<int32_t>(server.connected.begin(), server.connected.end()), ids);
  EXPECT_TRUE(server.peer._is_server_relay_supported());

  // Every client sends one reliable and one unreliable packet per channel; the server sends the
  // same to all clients at once.
  for (int32_t ch = 0; ch <= 63; ch++) {
    for (auto& c : clients) {
      // 0xAA marks a packet sent reliably and 0x55 one sent otherwise, so the receiver can check
      // the mode it sees against the mode asked for. The first byte repeats the channel.
      ASSERT_EQ(put(*c, 1, ch, 2, {uint8_t(ch), 0xAA}), kOk);
      ASSERT_EQ(put(*c, 1, ch, 0, {uint8_t(ch), 0x55}), kOk);
    }
    ASSERT_EQ(put(server, 0, ch, 2, {uint8_t(ch), 0xAA}), kOk);
    // The server uses mode 1 where the clients use mode 0; both must arrive as mode 0.
    ASSERT_EQ(put(server, 0, ch, 1, {uint8_t(ch), 0x55}), kOk);
  }
  auto reliable = [](const EngineLoop& e) {
    return std::count_if(e.packets.begin(), e.packets.end(), [](auto& p) { return p.mode == 2; });
  };
  // Waits for reliable packets alone, 64 per client and 64 * 3 = 192 at the server, because
  // unreliable ones may be lost and waiting for them could hang until the bound.
  ASSERT_TRUE(settle([&] {
    for (auto& c : clients) {
      if (reliable(*c) < 64) return false;
    }
    return reliable(server) >= 64 * 3;
  }));
  // Each packet carries its own channel and sender; reliable ones arrive in order per sender, and
  // unreliable ones (best effort) as mode 0.
  auto check = [](const EngineLoop& e, const std::set<int32_t>& senders) {
    // Reliable packets were sent in channel order, so the channel doubles as a sequence number:
    // the third one from a sender must carry channel 2. The order thus has to hold across
    // channels, not just within one.
    std::map<int32_t, int32_t> next;
    for (const auto& p : e.packets) {
      EXPECT_TRUE(senders.count(p.peer)) << p.peer;
      ASSERT_EQ(p.bytes.size(), 2u);
      EXPECT_EQ(p.channel, p.bytes[0]);
      EXPECT_EQ(p.mode, p.bytes[1] == 0xAA ? 2 : 0);
      if (p.mode == 2) {
        EXPECT_EQ(p.channel, next[p.peer]++);
      }
    }
  };
  check(server, ids);
  for (auto& c : clients) check(*c, {1});
}

TEST_F(PeerLoopback, LargestPacketArrivesWholeAndLargerIsRefused) {
  start_server();
  EngineLoop& c = add_client();
  ASSERT_TRUE(all_connected());
  // Exactly 1 MiB, the largest size accepted; too_big is one byte over it.
  std::vector<uint8_t> big(1048576);
  for (size_t i = 0; i < big.size(); i++) big[i] = uint8_t(i * 31);
  std::vector<uint8_t> too_big(1048577);
  EXPECT_EQ(put(c, 1, 3, 2, too_big), kErrInvalidParameter);
  EXPECT_EQ(put(c, 1, 64, 2, {1}), kErrInvalidParameter);  // channels end at 63
  EXPECT_EQ(put(c, 1, 3, 2, big), kOk);
  EXPECT_EQ(put(c, 1, 4, 0, std::vector<uint8_t>(3000, 7)), kOk);  // unreliable, too large for a datagram
  EXPECT_EQ(put(c, 1, 5, 7, {9}), kOk);                            // mode 7 goes reliable
  // The getter returns the value as it was set, although the packet itself goes out as reliable.
  EXPECT_EQ(c.peer._get_transfer_mode(), 7);
  EXPECT_EQ(put(c, 1, 6, 2, {}), kOk);  // empty packet
  // The two refused packets never arrive, which leaves four: the big one, the 3000 bytes, the mode
  // 7 one and the empty one.
  ASSERT_TRUE(settle([&] { return server.packets.size() >= 4; }));
  // Looked up by channel so that arrival order does not matter. The pointers go into
  // server.packets, so no frame may run while they are in use, as a new packet could move the
  // storage.
  std::map<int32_t, const testkit::ReceivedPacket*> by_channel;
  for (auto& p : server.packets) by_channel[p.channel] = &p;
  ASSERT_EQ(by_channel.size(), 4u);
  EXPECT_EQ(by_channel[3]->bytes, big);
  EXPECT_EQ(by_channel[4]->bytes.size(), 3000u);
  EXPECT_EQ(by_channel[4]->mode, 2);
  EXPECT_EQ(by_channel[5]->mode, 2);
  // On this plain connection an empty packet is delivered as a packet with no bytes.
  EXPECT_TRUE(by_channel[6]->bytes.empty());
}

TEST_F(PeerLoopback, ClientOfADeadPortFails) {
  start_server();
  // Starting and closing a server yields a port on which nothing listens any more.
  server.peer._close();
  EngineLoop c;
  // With nobody to answer, the attempt ends by this one-second timeout, well inside the 15-second
  // bound of run_until.
  c.peer.transport().set_connect_timeout_ms(1000);
  ASSERT_EQ(c.peer.create_client("127.0.0.1", port), kOk);
  EXPECT_EQ(c.peer._get_connection_status(), 1);
  ASSERT_TRUE(c.run_until([&] { return c.peer._get_connection_status() == 0; }));
  EXPECT_TRUE(c.connected.empty());
  EXPECT_TRUE(c.disconnected.empty());  // a connection that never opened just failed
  // The peer can try again.
  start_server();
  ASSERT_EQ(c.peer.create_client("127.0.0.1", port), kOk);
  // c is not in clients, so its own loop drives the test and the server is framed inside the
  // predicate.
  EXPECT_TRUE(c.run_until([&] {
    server.frame();
    return c.peer._get_connection_status() == 2;
  }));
}

TEST_F(PeerLoopback, ServerCloseDisconnectsEveryClient) {
  start_server();
  for (int i = 0; i < 3; i++) add_client();
  ASSERT_TRUE(all_connected());
  server.peer._close();
  EXPECT_EQ(server.peer._get_connection_status(), 0);
  EXPECT_EQ(server.peer._get_unique_id(), 0);
  for (auto& c : clients) {
    // The server is not framed again after _close; each client has to notice the end from its own
    // polling.
    ASSERT_TRUE(c->run_until([&] { return c->peer._get_connection_status() == 0; }));
    EXPECT_EQ(c->disconnected, (std::vector<int32_t>{1}));
    uint8_t b = 1;
    // Sending on a peer that has lost its connection returns an error and does not queue the
    // packet for later.
    EXPECT_EQ(c->peer._put_packet(&b, 1), kErrUnconfigured);
  }
}

TEST_F(PeerLoopback, ClientThatGoesAwayIsReportedOnce) {
  start_server();
  EngineLoop& a = add_client();
  add_client();
  ASSERT_TRUE(all_connected());
  // Taken before _close, after which the id is gone.
  int32_t gone = a.peer._get_unique_id();
  a.peer._close();
  a.peer._close();
  ASSERT_TRUE(server.run_until([&] { return !server.disconnected.empty(); }));
  // Runs for the full 100 ms so that a second report, from the repeated _close for instance, would
  // be recorded before the exact comparison.
  server.run_until([] { return false; }, 100ms);
  EXPECT_EQ(server.disconnected, (std::vector<int32_t>{gone}));
  EXPECT_EQ(server.peer._get_connection_status(), 2);  // a server stays up
}

TEST_F(PeerLoopback, ServerDisconnectingAClientIsSeenOnBothSides) {
  start_server();
  EngineLoop& a = add_client();
  ASSERT_TRUE(all_connected());
  server.peer._disconnect_peer(a.peer._get_unique_id(), false);
  ASSERT_TRUE(settle([&] { return a.peer._get_connection_status() == 0 && !server.disconnected.empty(); }));
  EXPECT_EQ(a.disconnected, (std::vector<int32_t>{1}));
  // The client keeps its id after being disconnected by the other side, so it can still be
  // compared here.
  EXPECT_EQ(server.disconnected, (std::vector<int32_t>{a.peer._get_unique_id()}));
}

TEST_F(PeerLoopback, RefusingServerTurnsNewClientsAway) {
  start_server();
  EngineLoop& first = add_client();
  ASSERT_TRUE(all_connected());
  server.peer._set_refuse_new_connections(true);
  // Starting the client still succeeds, because the refusal comes from the server and is seen only
  // in later frames.
  EngineLoop& late = add_client();
  ASSERT_TRUE(settle([&] { return late.peer._get_connection_status() == 0; }));
  EXPECT_TRUE(late.connected.empty());
  EXPECT_EQ(server.connected.size(), 1u);
  // The connected client still talks to the server.
  ASSERT_EQ(put(first, 1, 0, 2, {42}), kOk);
  EXPECT_TRUE(settle([&] { return server.packets.size() == 1; }));
}

TEST_F(PeerLoopback, SecondCreateIsRefusedAndPortInUseFails) {
  start_server();
  // Both refusals must leave the running server as it is, since its port is used again just below.
  EXPECT_EQ(server.peer.create_server(0), kErrAlreadyInUse);
  EXPECT_EQ(server.peer.create_client("127.0.0.1", port), kErrAlreadyInUse);
  EngineLoop other;
  // A failed start leaves the second peer as if new: disconnected, without an id, not a server and
  // with nothing printed.
  EXPECT_EQ(other.peer.create_server(port), kErrCantCreate);
  EXPECT_EQ(other.peer._get_connection_status(), 0);
  EXPECT_EQ(other.peer._get_unique_id(), 0);
  EXPECT_FALSE(other.peer._is_server());
  EXPECT_TRUE(other.console.empty());
}

}  // namespace
}  // namespace corvane
