// The multiplayer peer contract without a network: defaults, refusals and the status table.
#include "engine/corvane_multiplayer_peer.h"

#include <gtest/gtest.h>

#include "engine_loop.h"

namespace corvane {
namespace {

using testkit::EngineLoop;

TEST(CorvaneMultiplayerPeer, EmptyQueueDescribesNoPacket) {
  CorvaneMultiplayerPeer peer;
  EXPECT_EQ(peer._get_available_packet_count(), 0);
  EXPECT_EQ(peer._get_packet_peer(), 0);
  EXPECT_EQ(peer._get_packet_channel(), 0);
  EXPECT_EQ(peer._get_packet_mode(), 2);
  const uint8_t* buf = reinterpret_cast<const uint8_t*>(0x1);
  int32_t size = 77;
  EXPECT_EQ(peer._get_packet(&buf, &size), kErrUnavailable);
  EXPECT_EQ(buf, reinterpret_cast<const uint8_t*>(0x1));  // out parameters untouched
  EXPECT_EQ(size, 77);
  EXPECT_EQ(peer._get_max_packet_size(), 1048576);
}

TEST(CorvaneMultiplayerPeer, DefaultsAndStoredSettings) {
  CorvaneMultiplayerPeer peer;
  EXPECT_EQ(peer._get_connection_status(), 0);
  EXPECT_EQ(peer._get_unique_id(), 0);
  EXPECT_FALSE(peer._is_server());
  EXPECT_EQ(peer._get_transfer_mode(), 2);
  EXPECT_EQ(peer._get_transfer_channel(), 0);
  EXPECT_FALSE(peer._is_server_relay_supported());
  peer._set_transfer_mode(7);  // sent as reliable, reported back as set
  EXPECT_EQ(peer._get_transfer_mode(), 7);
  peer._set_transfer_channel(12);
  EXPECT_EQ(peer._get_transfer_channel(), 12);
  peer._set_refuse_new_connections(true);
  EXPECT_TRUE(peer._is_refusing_new_connections());
}

TEST(CorvaneMultiplayerPeer, PutWhileNotConnectedIsRefused) {
  CorvaneMultiplayerPeer peer;
  uint8_t b[3] = {1, 2, 3};
  EXPECT_EQ(peer._put_packet(b, 3), kErrUnconfigured);
}

TEST(CorvaneMultiplayerPeer, CloseTwiceIsHarmless) {
  CorvaneMultiplayerPeer peer;
  peer._close();
  peer._close();
  EXPECT_EQ(peer._get_unique_id(), 0);
  EXPECT_EQ(peer._get_connection_status(), 0);
}

TEST(CorvaneMultiplayerPeer, CreateClientChecksItsArguments) {
  struct Case {
    const char* address;
    int32_t port;
    int32_t error;
  };
  const Case cases[] = {
      {"127.0.0.1", 0, kErrInvalidParameter},
      {"127.0.0.1", 65536, kErrInvalidParameter},
      {"localhost", 4000, kErrCantConnect},  // dotted IPv4 only
      {"300.1.1.1", 4000, kErrCantConnect},
  };
  for (const Case& c : cases) {
    EngineLoop e;
    EXPECT_EQ(e.peer.create_client(c.address, c.port), c.error) << c.address << ":" << c.port;
    EXPECT_EQ(e.peer._get_connection_status(), 0);
    EXPECT_EQ(e.peer._get_unique_id(), 0);
    EXPECT_TRUE(e.console.empty());
  }
}

TEST(CorvaneMultiplayerPeer, CreateServerRefusesBadPorts) {
  CorvaneMultiplayerPeer peer;
  EXPECT_EQ(peer.create_server(-1), kErrInvalidParameter);
  EXPECT_EQ(peer.create_server(70000), kErrInvalidParameter);
  EXPECT_EQ(peer._get_connection_status(), 0);
}

}  // namespace
}  // namespace corvane
