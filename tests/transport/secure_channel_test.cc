// The secret stream inside a running transport, against a hand-driven far side: transport A holds
// an encrypted peer started with known keys (as the DHT hand-off starts one); transport B's peer is
// a bare stream whose bytes the test reads and writes itself, with its own SecretStream and
// Protomux, so every frame A sends can be checked and every frame A receives can be forged.
#include <gtest/gtest.h>
#include <sodium.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "common/log.h"
#include "mux/protomux.h"
#include "secure/secret_stream.h"
#include "testkit/eventually.h"
#include "transport/packet_header.h"
#include "transport/secure_channel.h"
#include "transport_test_hook.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using Hook = TransportTestHook;

constexpr int32_t kPeerOnA = 7;
constexpr int32_t kPeerOnB = 9;

using testkit::eventually;

std::vector<uint8_t> random_bytes(size_t n) {
  std::vector<uint8_t> v(n);
  randombytes_buf(v.data(), n);
  return v;
}

class SecureChannel : public ::testing::Test {
 protected:
  void SetUp() override {
    log::set_switches_for_test(true, false, false);
    log::set_sink([this](const std::string& line) {
      std::lock_guard<std::mutex> g(lock);
      lines.push_back(line);
    });
    ASSERT_TRUE(a.start_server(0));
    ASSERT_TRUE(b.start_server(0));
    ASSERT_TRUE(Hook::add_peer(b, kPeerOnB, 200, 100, a.port()));
    Hook::capture_stream(b, kPeerOnB, [this](const uint8_t* d, size_t n) {
      std::lock_guard<std::mutex> g(lock);
      reader.feed(d, n, [this](const uint8_t* body, size_t len) { frames.emplace_back(body, body + len); });
    });
    ASSERT_TRUE(Hook::add_peer(a, kPeerOnA, 100, 200, b.port()));
    Hook::start_secret_stream(a, kPeerOnA, a_send.data(), a_receive.data(), hash.data(), true);
  }
  void TearDown() override {
    a.stop();
    b.stop();
    log::set_sink({});
    log::set_switches_for_test(false, false, false);
  }

  bool wait_frames(size_t n) {
    return eventually([&] {
      std::lock_guard<std::mutex> g(lock);
      return frames.size() >= n;
    });
  }
  std::vector<uint8_t> frame(size_t i) {
    std::lock_guard<std::mutex> g(lock);
    return frames.at(i);
  }
  size_t frame_count() {
    std::lock_guard<std::mutex> g(lock);
    return frames.size();
  }
  bool logged(const std::string& line) {
    return eventually([&] {
      std::lock_guard<std::mutex> g(lock);
      for (auto& l : lines) {
        if (l == line) return true;
      }
      return false;
    });
  }
  // Takes A's header and makes the far side's, as the far side of a real connection would.
  void accept_a_header() {
    ASSERT_TRUE(wait_frames(1));
    std::vector<uint8_t> h = frame(0);
    ASSERT_EQ(h.size(), 56u);
    Key32 id = stream_id(hash.data(), true);
    EXPECT_EQ(0, std::memcmp(h.data(), id.data(), 32));
    ASSERT_EQ(far.accept_header(h.data(), h.size(), a_send.data(), hash.data(), false), HeaderResult::kAccepted);
    ASSERT_TRUE(far.init_push(a_receive.data(), hash.data(), false, &far_header));
  }
  // Brings A to noise ready and pairs the engine channel with the far side's.
  void open_engine_channel() {
    accept_a_header();
    Hook::send_frame(b, kPeerOnB, std::vector<uint8_t>(far_header.begin(), far_header.end()));
    ASSERT_TRUE(wait_frames(2));
    far_mux = std::make_unique<Protomux>([this](const uint8_t* f, size_t n) {
      outbox.push_back(std::vector<uint8_t>(SecretStream::encrypted_size(n)));
      return far.encrypt(f, n, outbox.back().data());
    });
    far_channel = far_mux->create_channel("godot-rpc");
    far_channel->add_message([this](const uint8_t* d, size_t n, ProtomuxChannel&) { far_got.emplace_back(d, d + n); });
    far_channel->open();
    far_recv(frame(1));
    ASSERT_TRUE(far_channel->is_open());
    send_outbox();
    ASSERT_TRUE(eventually([&] {
      ConnectionEvent e;
      while (a.pop_connection_event(&e)) events.push_back(e);
      return !events.empty();
    }));
    EXPECT_EQ(events[0].peer_id, kPeerOnA);
    EXPECT_TRUE(events[0].connected);
  }
  void far_recv(const std::vector<uint8_t>& body) {
    std::vector<uint8_t> plain;
    ASSERT_EQ(far.decrypt(body.data(), body.size(), &plain), DecryptResult::kOk);
    far_mux->recv(plain);
  }
  void send_outbox() {
    for (auto& f : outbox) Hook::send_frame(b, kPeerOnB, f);
    outbox.clear();
  }

  std::vector<uint8_t> a_send = random_bytes(32), a_receive = random_bytes(32), hash = random_bytes(64);
  UdxTransport a, b;
  std::mutex lock;
  std::vector<std::string> lines;
  FrameReader reader;
  std::vector<std::vector<uint8_t>> frames;  // bodies A sent, in order
  std::vector<ConnectionEvent> events;

  SecretStream far;
  SecretStream::HeaderFrame far_header{};
  std::unique_ptr<Protomux> far_mux;
  ProtomuxChannel* far_channel = nullptr;
  std::vector<std::vector<uint8_t>> outbox;  // ciphertexts the far side's mux made
  std::vector<std::vector<uint8_t>> far_got;
};

TEST_F(SecureChannel, HeadersThatDoNotFitAreRefusedAndTheConnectionWaits) {
  accept_a_header();
  // A header made by another push state: accepted by mistake, it would break every later frame.
  SecretStream decoy;
  SecretStream::HeaderFrame decoy_header{};
  ASSERT_TRUE(decoy.init_push(a_receive.data(), hash.data(), false, &decoy_header));
  Hook::send_frame(b, kPeerOnB, std::vector<uint8_t>(decoy_header.begin(), decoy_header.end() - 1));
  EXPECT_TRUE(logged("[UdxTransport] noise_header: REJECT — too short (55 < 56)\n"));
  std::vector<uint8_t> wrong_role(decoy_header.begin(), decoy_header.end());
  Key32 initiator_id = stream_id(hash.data(), true);  // A's own role, not the far side's
  std::memcpy(wrong_role.data(), initiator_id.data(), 32);
  Hook::send_frame(b, kPeerOnB, wrong_role);
  Hook::PeerState s = Hook::state(a, kPeerOnA);
  EXPECT_TRUE(s.alive);
  EXPECT_TRUE(s.header_sent);
  EXPECT_FALSE(s.noise_ready);
  EXPECT_FALSE(s.has_mux);

  // Nothing leaves encrypted before ready: neither an engine packet nor a direct send.
  a.send(kPeerOnA, {packet_header_byte(0, 2), 1, 2, 3}, 2, 0);
  EXPECT_FALSE(Hook::send_encrypted(a, kPeerOnA, {1, 2, 3}));

  // The right header, after the refused ones: ready, and the first encrypted frame is the open of
  // the engine channel, so nothing was sent in between.
  Hook::send_frame(b, kPeerOnB, std::vector<uint8_t>(far_header.begin(), far_header.end()));
  EXPECT_TRUE(logged("[UdxTransport] noise_ready! peer=7 — encryption fully established\n"));
  ASSERT_TRUE(wait_frames(2));
  std::vector<uint8_t> plain;
  std::vector<uint8_t> open = frame(1);
  ASSERT_EQ(far.decrypt(open.data(), open.size(), &plain), DecryptResult::kOk);
  const uint8_t want[] = {0x00, 0x01, 0x01, 9, 'g', 'o', 'd', 'o', 't', '-', 'r', 'p', 'c'};
  ASSERT_GE(plain.size(), sizeof want);
  EXPECT_EQ(0, std::memcmp(plain.data(), want, sizeof want));
  s = Hook::state(a, kPeerOnA);
  EXPECT_TRUE(s.header_received);
  EXPECT_TRUE(s.noise_ready);
  EXPECT_TRUE(s.has_mux);
  EXPECT_FALSE(s.engine_channel_open);  // until the far side opens it too
  EXPECT_EQ(frame_count(), 2u);
}

TEST_F(SecureChannel, DamagedFramesAreDroppedAndTheStreamGoesOn) {
  open_engine_channel();
  ASSERT_TRUE(far_channel->send(0, std::vector<uint8_t>{'h', 'i'}));
  ASSERT_EQ(outbox.size(), 1u);
  std::vector<uint8_t> good = outbox[0];
  outbox.clear();
  struct Case {
    const char* what;
    std::vector<uint8_t> body;
  };
  std::vector<uint8_t> flipped = good;
  flipped[flipped.size() / 2] ^= 0x01;
  std::vector<uint8_t> tag_flipped = good;
  tag_flipped.back() ^= 0x80;
  const Case cases[] = {
      {"flipped byte", flipped},
      {"flipped tag", tag_flipped},
      {"16 bytes", std::vector<uint8_t>(good.begin(), good.begin() + 16)},
      {"garbage", random_bytes(40)},
  };
  for (const Case& c : cases) Hook::send_frame(b, kPeerOnB, c.body);
  // The genuine frame after them still decrypts: the refused ones changed nothing.
  Hook::send_frame(b, kPeerOnB, good);
  ASSERT_TRUE(eventually([&] { return a.packet_count() >= 1; }));
  IncomingPacket p;
  PacketInfo info;
  ASSERT_TRUE(a.front_packet(&info));
  ASSERT_TRUE(a.take_packet(&p.payload));
  EXPECT_EQ(p.payload, (std::vector<uint8_t>{'h', 'i'}));
  EXPECT_EQ(info.sender, kPeerOnA);
  EXPECT_EQ(info.channel, 0);
  EXPECT_EQ(info.transfer_mode, 2);
  EXPECT_EQ(a.packet_count(), 0u);
  Hook::PeerState s = Hook::state(a, kPeerOnA);
  EXPECT_TRUE(s.alive);
  EXPECT_TRUE(s.engine_channel_open);
  ConnectionEvent e;
  EXPECT_FALSE(a.pop_connection_event(&e));
}

// A genuine frame damaged on the way cannot be stepped over: every later frame fails to decrypt.
// The connection ends after a short run of failures instead of staying open and deaf.
TEST_F(SecureChannel, ARunOfFramesThatFailToDecryptEndsTheConnection) {
  open_engine_channel();
  for (int i = 0; i < int(kMaxFailedDecrypts); i++) ASSERT_TRUE(far_channel->send(0, std::vector<uint8_t>{'x'}));
  outbox[0][outbox[0].size() / 2] ^= 0x01;
  send_outbox();
  ASSERT_TRUE(logged("[UdxTransport] peer 7: 8 frames in a row failed to decrypt, ending the connection\n"));
  ConnectionEvent e;
  ASSERT_TRUE(eventually([&] { return a.pop_connection_event(&e); }));
  EXPECT_EQ(e.peer_id, kPeerOnA);
  EXPECT_FALSE(e.connected);
  EXPECT_EQ(a.packet_count(), 0u);
  ASSERT_TRUE(eventually([&] { return a.peer_ids().empty(); }));
  // The far side's stream is ended too.
  ASSERT_TRUE(eventually([&] { return b.pop_connection_event(&e) && e.peer_id == kPeerOnB && !e.connected; }));
}

TEST_F(SecureChannel, EnginePacketsTravelOnTheEngineChannel) {
  open_engine_channel();
  size_t before = frame_count();
  a.send(kPeerOnA, {packet_header_byte(5, 0), 0xAB, 0xCD}, 0, 5);
  a.send(kPeerOnA, {packet_header_byte(5, 2)}, 2, 5);  // empty payload: nothing sent
  a.send(kPeerOnA, {packet_header_byte(1, 2), 0x01}, 2, 1);
  ASSERT_TRUE(wait_frames(before + 2));
  for (size_t i = before; i < frame_count(); i++) far_recv(frame(i));
  EXPECT_EQ(far_got, (std::vector<std::vector<uint8_t>>{{0xAB, 0xCD}, {0x01}}));
  std::this_thread::sleep_for(50ms);  // room for a wrong extra frame to show up
  EXPECT_EQ(frame_count(), before + 2);
  // Direct sends are 17 bytes longer on the wire than the message.
  ASSERT_TRUE(Hook::send_encrypted(a, kPeerOnA, {0x00, 0x00, 0x03}));
  ASSERT_TRUE(wait_frames(before + 3));
  EXPECT_EQ(frame(before + 2).size(), 3u + 17u);
}

// A peer whose far side never sends its header is dropped at its deadline, without the engine
// ever hearing of it.
TEST_F(SecureChannel, PeerNotReadyByItsDeadlineIsDropped) {
  accept_a_header();
  Hook::set_ready_deadline(a, kPeerOnA, 50);
  ASSERT_TRUE(eventually([&] { return a.peer_ids().empty(); }));
  ConnectionEvent e;
  EXPECT_FALSE(a.pop_connection_event(&e));
  EXPECT_TRUE(logged("[UdxTransport] peer 7: encrypted connection refused: not ready in time\n"));
  // The far side's stream is ended too.
  ASSERT_TRUE(eventually([&] { return b.pop_connection_event(&e) && e.peer_id == kPeerOnB && !e.connected; }));
}

// Large frames go through the crypto worker (when it is allowed), small ones stay on the network
// thread; in both directions the secret stream still sees every frame in order, whichever path it
// took.
class SecureChannelOrder : public SecureChannel, public ::testing::WithParamInterface<bool> {};

TEST_P(SecureChannelOrder, LargeAndSmallFramesKeepTheirOrder) {
  a.set_crypto_offload(GetParam());
  open_engine_channel();
  auto payload = [](uint8_t tag) {
    std::vector<uint8_t> v(tag % 2 ? 3 : kCryptoOffloadBytes * 3, tag);
    v[0] = tag;
    return v;
  };
  size_t before = frame_count();
  for (uint8_t tag = 0; tag < 6; tag++) {
    std::vector<uint8_t> body = payload(tag);
    body.insert(body.begin(), packet_header_byte(0, 2));
    a.send(kPeerOnA, std::move(body), 2, 0);
  }
  ASSERT_TRUE(wait_frames(before + 6));
  for (size_t i = before; i < before + 6; i++) far_recv(frame(i));
  ASSERT_EQ(far_got.size(), 6u);
  for (uint8_t tag = 0; tag < 6; tag++) EXPECT_EQ(far_got[tag], payload(tag)) << int(tag);

  for (uint8_t tag = 0; tag < 6; tag++) ASSERT_TRUE(far_channel->send(0, payload(tag)));
  send_outbox();
  ASSERT_TRUE(eventually([&] { return a.packet_count() >= 6; }));
  for (uint8_t tag = 0; tag < 6; tag++) {
    std::vector<uint8_t> got;
    ASSERT_TRUE(a.take_packet(&got));
    EXPECT_EQ(got, payload(tag)) << int(tag);
  }
  EXPECT_EQ(Hook::crypto_worker_running(a), GetParam());
}

INSTANTIATE_TEST_SUITE_P(WorkerOnAndOff, SecureChannelOrder, ::testing::Bool());

// Received frames beyond the worker's bound pause the stream until the worker catches up; nothing
// is lost or reordered meanwhile.
TEST_F(SecureChannel, ReadingPausesWhileTooMuchWaitsForTheWorker) {
  a.set_crypto_offload(true);
  Hook::set_crypto_in_limit(a, 256 * 1024);
  open_engine_channel();
  constexpr uint8_t kFrames = 12;
  for (uint8_t tag = 0; tag < kFrames; tag++) ASSERT_TRUE(far_channel->send(0, std::vector<uint8_t>(300000, tag)));
  send_outbox();
  ASSERT_TRUE(eventually([&] { return a.packet_count() >= kFrames; }));
  for (uint8_t tag = 0; tag < kFrames; tag++) {
    std::vector<uint8_t> got;
    ASSERT_TRUE(a.take_packet(&got));
    EXPECT_EQ(got, std::vector<uint8_t>(300000, tag));
  }
  std::lock_guard<std::mutex> g(lock);
  bool paused = false;
  for (auto& l : lines) paused = paused || l.find("bytes wait for decryption, pausing its stream") != std::string::npos;
  EXPECT_TRUE(paused);
}

// A peer that goes away with frames at the worker: their results find no peer and are dropped.
TEST_F(SecureChannel, PeerRemovedWithFramesAtTheWorker) {
  a.set_crypto_offload(true);
  open_engine_channel();
  for (uint8_t tag = 0; tag < 4; tag++) ASSERT_TRUE(far_channel->send(0, std::vector<uint8_t>(1 << 20, tag)));
  send_outbox();
  std::vector<uint8_t> body(1 << 20, 7);
  body[0] = packet_header_byte(0, 2);
  a.send(kPeerOnA, body, 2, 0);
  a.disconnect(kPeerOnA, false);
  ASSERT_TRUE(eventually([&] { return a.peer_ids().empty(); }));
  a.stop();
  EXPECT_TRUE(a.last_run_closed_cleanly());
}

}  // namespace
}  // namespace corvane
