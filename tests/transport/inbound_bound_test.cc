// A peer floods a transport whose engine does not poll: the received-packet queue stops growing
// once it passes its bound (the streams are no longer read, so flow control holds the sender
// back), unreliable packets beyond it are dropped, and once the engine takes its packets every
// reliable one arrives, in order.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "testkit/eventually.h"
#include "transport/packet_header.h"
#include "transport/transport_test_hook.h"
#include "transport/udx_transport.h"
#include "udx/stream_core.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;

using testkit::eventually;

bool wait_connected(UdxTransport& t, int32_t id) {
  return eventually([&] {
    ConnectionEvent e;
    while (t.pop_connection_event(&e)) {
      if (e.peer_id == id && e.connected) return true;
    }
    return false;
  });
}

// A reliable packet carrying its sequence number, filled out to `size` bytes.
std::vector<uint8_t> numbered(int32_t channel, int32_t mode, uint32_t seq, size_t size) {
  std::vector<uint8_t> b(1 + size, uint8_t(seq * 7));
  b[0] = packet_header_byte(channel, mode);
  std::memcpy(b.data() + 1, &seq, sizeof seq);
  return b;
}

uint32_t seq_of(const std::vector<uint8_t>& payload) {
  uint32_t seq = 0;
  std::memcpy(&seq, payload.data(), sizeof seq);
  return seq;
}

struct Case {
  const char* name;
  bool encrypted;
};

class InboundBoundTest : public ::testing::TestWithParam<Case> {
 protected:
  void connect() {
    if (GetParam().encrypted) {
      uint8_t secret[32];
      for (int i = 0; i < 32; i++) secret[i] = uint8_t(i + 1);
      X25519KeyPair keys = X25519KeyPair::from_secret(secret);
      Key32 pub;
      std::memcpy(pub.data(), keys.public_key, 32);
      ASSERT_TRUE(server.start_server_encrypted(0, keys));
      ASSERT_TRUE(client.start_client_encrypted("127.0.0.1", server.port(), 2, pub));
    } else {
      ASSERT_TRUE(server.start_server(0));
      ASSERT_TRUE(client.start_client("127.0.0.1", server.port(), 2));
    }
    ASSERT_TRUE(wait_connected(client, 1));
    ASSERT_TRUE(wait_connected(server, 2));
  }

  UdxTransport server;
  UdxTransport client;
};

TEST_P(InboundBoundTest, FloodWhileNotPollingStaysBoundedAndLosesNothingReliable) {
  constexpr size_t kLimit = 256 * 1024;
  constexpr size_t kPacket = 1000;
  constexpr uint32_t kReliable = 12000;  // about 12 MiB, far past the bound and one stream window
  TransportTestHook::set_inbound_limit(server, kLimit);
  connect();
  for (uint32_t i = 0; i < kReliable; i++) {
    client.send(1, numbered(3, kModeReliable, i, kPacket), kModeReliable, 3);
    if (i % 8 == 0) client.send(1, numbered(4, kModeUnreliable, i, 200), kModeUnreliable, 4);
  }
  ASSERT_TRUE(eventually([&] { return server.inbound_held(); }));
  // What waits for the engine: the bound, plus what one read of each stream hands over after it.
  const size_t bound = kLimit + size_t(udx::kRecvWindowBytes) + 64 * 1024;
  size_t most = 0;
  for (int i = 0; i < 200; i++) {
    most = std::max(most, server.queued_packet_bytes());
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_LE(most, bound);
  EXPECT_LT(server.packet_count(), size_t(kReliable));
  EXPECT_TRUE(server.inbound_held());

  // The engine polls again: everything reliable arrives in order, and the stream is still open.
  uint32_t next = 0;
  size_t unreliable = 0;
  PacketQueue got;
  ASSERT_TRUE(eventually(
      [&] {
        server.take_packets(&got);
        for (; !got.empty(); got.pop_front()) {
          const IncomingPacket& p = got.front();
          // Encrypted peers carry every packet over the multiplexer's channel, so tell them by size.
          if (p.payload.size() == 200) {
            unreliable++;
            continue;
          }
          EXPECT_EQ(p.transfer_mode, kModeReliable);
          EXPECT_EQ(p.payload.size(), kPacket);
          if (seq_of(p.payload) != next) {
            ADD_FAILURE() << "packet " << seq_of(p.payload) << " where " << next << " was due";
            return true;
          }
          next++;
        }
        return next == kReliable;
      },
      40s));
  EXPECT_EQ(next, kReliable);
  // The last take may have asked for the resume the network thread is about to make.
  EXPECT_TRUE(eventually([&] { return !server.inbound_held(); }));
  EXPECT_EQ(server.queued_packet_bytes(), 0u);
  EXPECT_EQ(server.peer_ids(), (std::vector<int32_t>{2}));
  std::printf("held at most %zu bytes; unreliable delivered %zu, dropped %llu\n", most, unreliable,
              static_cast<unsigned long long>(server.inbound_dropped()));
}

INSTANTIATE_TEST_SUITE_P(Modes, InboundBoundTest, ::testing::Values(Case{"plain", false}, Case{"encrypted", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvane

namespace corvane {
namespace {

// Peers found by lookups wait for the engine only up to their bound; the oldest are kept.
TEST(InboundEvents, FoundPeersStopAtTheirBound) {
  UdxTransport t;
  ASSERT_TRUE(t.start_dht(Ed25519KeyPair::generate(), {"127.0.0.1:9"}));
  ASSERT_TRUE(eventually([&] { return t.dht_running(); }));
  ASSERT_TRUE(TransportTestHook::report_found_peers(t, kMaxQueuedFoundPeers + 500));
  size_t n = 0;
  Key32 key;
  Key32 first{};
  while (t.pop_found_peer(&key)) {
    if (n == 0) first = key;
    n++;
  }
  EXPECT_EQ(n, kMaxQueuedFoundPeers);
  EXPECT_EQ(first, Key32{});
  // Once the engine has taken them, new ones are queued again.
  ASSERT_TRUE(TransportTestHook::report_found_peers(t, 3));
  n = 0;
  while (t.pop_found_peer(&key)) n++;
  EXPECT_EQ(n, 3u);
  t.stop();
}

}  // namespace
}  // namespace corvane
