// UdxTransport end to end on loopback: real network threads, real sockets, one process.
#include "transport/udx_transport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "testkit/eventually.h"
#include "transport/packet_header.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;

using testkit::eventually;

// A transport and what its main thread has drained from it.
struct Node {
  UdxTransport t;
  std::vector<ConnectionEvent> events;
  std::vector<IncomingPacket> packets;

  void drain() {
    ConnectionEvent e;
    while (t.pop_connection_event(&e)) events.push_back(e);
    PacketInfo info;
    while (t.front_packet(&info)) {
      IncomingPacket p;
      p.sender = info.sender;
      p.channel = info.channel;
      p.transfer_mode = info.transfer_mode;
      t.take_packet(&p.payload);
      packets.push_back(std::move(p));
    }
  }
  bool has_event(int32_t id, bool connected) const {
    for (auto& e : events) {
      if (e.peer_id == id && e.connected == connected) return true;
    }
    return false;
  }
  int count_events(int32_t id, bool connected) const {
    int n = 0;
    for (auto& e : events) n += e.peer_id == id && e.connected == connected;
    return n;
  }
  bool wait_event(int32_t id, bool connected) {
    return eventually([&] {
      drain();
      return has_event(id, connected);
    });
  }
  bool wait_packets(size_t n) {
    return eventually([&] {
      drain();
      return packets.size() >= n;
    });
  }
};

std::vector<uint8_t> body(int32_t channel, int32_t mode, std::vector<uint8_t> payload) {
  payload.insert(payload.begin(), packet_header_byte(channel, mode));
  return payload;
}

std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) v[i] = uint8_t(seed + i * 13);
  return v;
}

class TransportTest : public ::testing::Test {
 protected:
  // Starts the server and connects clients with ids 2, 3, 4, ... until each side sees the other.
  void connect_clients(int n) {
    ASSERT_TRUE(server.t.start_server(0));
    ASSERT_GT(server.t.port(), 0);
    for (int i = 0; i < n; i++) {
      clients.push_back(std::make_unique<Node>());
      ASSERT_TRUE(clients.back()->t.start_client("127.0.0.1", server.t.port(), 2 + i));
    }
    for (int i = 0; i < n; i++) {
      ASSERT_TRUE(clients[i]->wait_event(1, true)) << "client " << i;
      ASSERT_TRUE(server.wait_event(2 + i, true)) << "server side of client " << i;
    }
  }

  Node server;
  std::vector<std::unique_ptr<Node>> clients;
};

TEST_F(TransportTest, StartStopStartBindsAfresh) {
  ASSERT_TRUE(server.t.start_server(0));
  int32_t port = server.t.port();
  EXPECT_GT(port, 0);
  EXPECT_FALSE(server.t.start_server(0));  // already running
  server.t.stop();
  EXPECT_TRUE(server.t.last_run_closed_cleanly());
  server.t.stop();  // harmless
  EXPECT_FALSE(server.t.running());
  // The old socket is gone, so its port can be bound again.
  ASSERT_TRUE(server.t.start_server(port));
  EXPECT_EQ(server.t.port(), port);
  server.t.stop();
}

TEST_F(TransportTest, PortInUseFailsAndLeavesNothingRunning) {
  ASSERT_TRUE(server.t.start_server(0));
  Node other;
  EXPECT_FALSE(other.t.start_server(server.t.port()));
  EXPECT_FALSE(other.t.running());
  EXPECT_TRUE(other.t.start_server(0));
}

// Work posted while the transport is stopped runs first thing in the next run.
TEST_F(TransportTest, TaskAndCommandPostedBeforeStart) {
  ASSERT_TRUE(server.t.start_server(0));
  Node early;
  std::atomic<bool> ran{false};
  early.t.post([&] { ran = true; });
  Command c;
  c.kind = CommandKind::kConnect;
  c.peer_id = 1;
  c.host = "127.0.0.1";
  c.port = server.t.port();
  c.number = 77;
  early.t.post_command(c);
  ASSERT_TRUE(early.t.start_server(0));
  EXPECT_TRUE(eventually([&] { return ran.load(); }));
  EXPECT_TRUE(early.wait_event(1, true));
  EXPECT_TRUE(server.wait_event(77, true));
}

TEST_F(TransportTest, IdsAgreeAndTargetsReachTheRightPeers) {
  connect_clients(3);
  EXPECT_EQ(server.t.peer_ids(), (std::vector<int32_t>{2, 3, 4}));
  for (auto& c : clients) EXPECT_EQ(c->t.peer_ids(), (std::vector<int32_t>{1}));
  server.t.send(0, body(1, 2, {0xA0}), 2, 1);   // all
  server.t.send(-3, body(2, 2, {0xB0}), 2, 2);  // all but 3
  server.t.send(7, body(3, 2, {0xC0}), 2, 3);   // nobody
  server.t.send(4, body(4, 2, {0xD0}), 2, 4);   // only 4
  const std::vector<std::vector<uint8_t>> want[] = {{{0xA0}, {0xB0}}, {{0xA0}}, {{0xA0}, {0xB0}, {0xD0}}};
  for (int i = 0; i < 3; i++) {
    ASSERT_TRUE(clients[i]->wait_packets(want[i].size()));
    std::this_thread::sleep_for(50ms);  // room for a wrong extra packet to show up
    clients[i]->drain();
    std::vector<std::vector<uint8_t>> got;
    for (auto& p : clients[i]->packets) {
      EXPECT_EQ(p.sender, 1);
      got.push_back(p.payload);
    }
    EXPECT_EQ(got, want[i]) << "client " << i;
  }
  // Packets from each client come attributed to its own id.
  for (int i = 0; i < 3; i++) clients[i]->t.send(1, body(0, 2, {uint8_t(i)}), 2, 0);
  ASSERT_TRUE(server.wait_packets(3));
  for (auto& p : server.packets) EXPECT_EQ(p.sender, 2 + p.payload[0]);
}

TEST_F(TransportTest, ChannelsModesSizesAndEmptyPayloads) {
  connect_clients(1);
  Node& c = *clients[0];
  c.t.send(1, body(0, 2, {}), 2, 0);                   // empty reliable payload
  c.t.send(1, {0x2A, 0x01}, 0, 10);                    // header 0x2A as a message: channel 10, mode 0
  c.t.send(1, body(5, 1, {0x02}), 1, 5);               // unreliable ordered arrives as unreliable
  c.t.send(1, body(63, 2, pattern(65536, 1)), 2, 63);  // keeps its full length
  c.t.send(1, body(7, 2, pattern(1048576, 2)), 2, 7);  // the largest engine packet
  c.t.send(1, body(9, 0, pattern(5000, 3)), 0, 9);     // too large for a datagram: reliable path
  ASSERT_TRUE(server.wait_packets(6));
  struct Want {
    int32_t channel, mode;
    size_t size;
  };
  // Messages may overtake frames, so match by channel.
  const Want want[] = {{0, 2, 0}, {10, 0, 1}, {5, 0, 1}, {63, 2, 65536}, {7, 2, 1048576}, {9, 2, 5000}};
  for (const Want& w : want) {
    bool found = false;
    for (auto& p : server.packets) {
      if (p.channel != w.channel) continue;
      found = true;
      EXPECT_EQ(p.transfer_mode, w.mode) << w.channel;
      EXPECT_EQ(p.payload.size(), w.size) << w.channel;
      EXPECT_EQ(p.sender, 2);
    }
    EXPECT_TRUE(found) << w.channel;
  }
  for (auto& p : server.packets) {
    if (p.channel == 7) {
      EXPECT_EQ(p.payload, pattern(1048576, 2));
    }
  }
}

TEST_F(TransportTest, DisconnectIsReportedOnceOnEachSide) {
  connect_clients(2);
  // Shared: the callback stays installed, and may run, until the fixture stops the server.
  auto gone_calls = std::make_shared<std::atomic<int>>(0);
  auto gone_id = std::make_shared<std::atomic<int32_t>>(0);
  server.t.set_mux_callbacks({}, [gone_calls, gone_id](int32_t id) {
    if ((*gone_calls)++ == 0) *gone_id = id;
  });
  server.t.disconnect(3, false);
  server.t.disconnect(3, true);  // a second disconnect finds nothing
  ASSERT_TRUE(server.wait_event(3, false));
  ASSERT_TRUE(clients[1]->wait_event(1, false));
  std::this_thread::sleep_for(100ms);
  server.drain();
  clients[1]->drain();
  EXPECT_EQ(server.count_events(3, false), 1);
  EXPECT_EQ(clients[1]->count_events(1, false), 1);
  EXPECT_EQ(gone_calls->load(), 1);
  EXPECT_EQ(gone_id->load(), 3);
  EXPECT_EQ(server.t.peer_ids(), (std::vector<int32_t>{2}));
  EXPECT_FALSE(clients[0]->has_event(1, false));
}

TEST_F(TransportTest, ClientThatGoesAwayIsReportedOnceOnTheServer) {
  connect_clients(2);
  clients[0]->t.stop();
  ASSERT_TRUE(server.wait_event(2, false));
  std::this_thread::sleep_for(100ms);
  server.drain();
  EXPECT_EQ(server.count_events(2, false), 1);
  EXPECT_EQ(server.count_events(3, false), 0);
  EXPECT_EQ(server.t.peer_ids(), (std::vector<int32_t>{3}));
}

TEST_F(TransportTest, ServerStopDisconnectsEveryClient) {
  connect_clients(3);
  server.t.stop();
  // Streams, timers, the socket and the wake-up handle were all closed before the loop.
  EXPECT_TRUE(server.t.last_run_closed_cleanly());
  for (auto& c : clients) EXPECT_TRUE(c->wait_event(1, false));
}

TEST_F(TransportTest, ClientOfADeadPortFailsWithinTheBound) {
  ASSERT_TRUE(server.t.start_server(0));
  int32_t dead = server.t.port();
  server.t.stop();
  Node c;
  c.t.set_connect_timeout_ms(1000);
  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(c.t.start_client("127.0.0.1", dead, 5));
  ASSERT_TRUE(c.wait_event(1, false));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_FALSE(c.has_event(1, true));
  EXPECT_TRUE(c.t.peer_ids().empty());
}

TEST_F(TransportTest, RefusingServerTurnsNewClientsAwayAndKeepsItsPeers) {
  connect_clients(1);
  server.t.set_refuse_new_connections(true);
  Node late;
  ASSERT_TRUE(late.t.start_client("127.0.0.1", server.t.port(), 9));
  ASSERT_TRUE(late.wait_event(1, false));
  EXPECT_FALSE(late.has_event(1, true));
  server.drain();
  EXPECT_FALSE(server.has_event(9, true));
  clients[0]->t.send(1, body(0, 2, {1}), 2, 0);
  EXPECT_TRUE(server.wait_packets(1));
  // A client whose id is taken is refused as well.
  server.t.set_refuse_new_connections(false);
  Node twin;
  ASSERT_TRUE(twin.t.start_client("127.0.0.1", server.t.port(), 2));
  EXPECT_TRUE(twin.wait_event(1, false));
  EXPECT_EQ(server.t.peer_ids(), (std::vector<int32_t>{2}));
}

TEST_F(TransportTest, BadAddressFailsAtOnce) {
  Node c;
  ASSERT_TRUE(c.t.start_client("not-an-address", 4000, 5));
  EXPECT_TRUE(c.wait_event(1, false));
}

}  // namespace
}  // namespace corvane
