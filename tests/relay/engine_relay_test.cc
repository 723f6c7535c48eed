// Two engine peers connected through a relay on loopback, end to end: a relay that dies (killed,
// so it sends nothing more) is reported as a disconnection on both ends, a relay that tampers with
// the bytes it forwards cannot get one forged engine packet accepted, and a flood of bogus
// pairing requests at the relay neither keeps the real pair out nor grows the relay unbounded.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <fcntl.h>
#include <poll.h>
#include <cstdio>
#include <mutex>

#include <atomic>
#include <random>

#include "dht/dht_commands.h"
#include "dht/rpc/dht_message.h"
#include "engine_relay.h"
#include "relay/relay_messages.h"
#include "transport/dht_test_hook.h"

namespace corvane::test {
namespace {

Bytes numbered(int i, size_t len) {
  Bytes b(len);
  for (size_t k = 0; k < len; ++k) b[k] = static_cast<uint8_t>(i * 31 + static_cast<int>(k));
  b[0] = static_cast<uint8_t>(i);
  b[1] = static_cast<uint8_t>(i >> 8);
  return b;
}

// A relay node in a child process, so it can be killed without a word to anyone. It writes one
// byte to `ready` once it has announced itself.
pid_t spawn_relay(uint16_t port, int ready) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives the test
  const int null = open("/dev/null", O_WRONLY);
  if (null >= 0) {
    dup2(null, 1);
    dup2(null, 2);
  }
  int rc = 1;
  {
    RelayNet net;
    if (net.start(port)) {
      const char one = 1;
      rc = write(ready, &one, 1) == 1 ? 0 : 1;
      frames_until(
          net.nodes(), [] { return false; }, 90000);
    }
  }
  _exit(rc);
}

bool wait_readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  char c = 0;
  return poll(&p, 1, ms) == 1 && read(fd, &c, 1) == 1;
}

TEST(EngineRelay, ARelayThatDiesIsADisconnectionOnBothEnds) {
  const uint16_t port = free_loopback_port();
  ASSERT_NE(port, 0);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t relay = spawn_relay(port, ready[1]);  // before any thread of this process starts
  ASSERT_GT(relay, 0);
  // Ends the relay if the test stops early. Only ever a real child's pid: kill() takes 0 and -1
  // for whole groups of processes.
  struct Reap {
    pid_t pid;
    ~Reap() {
      if (pid <= 0) return;
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  } reap{relay};
  ASSERT_TRUE(wait_readable(ready[0], 25000));
  close(ready[0]);
  close(ready[1]);

  EnginePeer a, b;
  ASSERT_TRUE(connect_by_key(a, b, "127.0.0.1:" + std::to_string(port)));
  EXPECT_EQ(a.peer.get_peer_path(b.id()), "relayed");
  EXPECT_EQ(b.peer.get_peer_path(a.id()), "relayed");
  a.send(b.id(), numbered(1, 100));
  ASSERT_TRUE(frames_until(
      {&a, &b}, [&] { return b.packets[a.id()].size() == 1; }, 5000));

  ASSERT_EQ(kill(relay, SIGKILL), 0);
  ASSERT_EQ(waitpid(relay, nullptr, 0), relay);
  reap.pid = 0;  // reaped
  const EngineClock::time_point died = EngineClock::now();
  // Both keep sending, as a game does; nothing is answered any more.
  int sent = 0;
  auto both_gone = [&] {
    if (++sent % 50 == 0) {
      a.send(b.id(), numbered(sent, 50));
      b.send(a.id(), numbered(sent, 50));
    }
    return a.disconnected.count(b.id()) && b.disconnected.count(a.id());
  };
  // The stream time-out is 20 s of silence once something waits for an answer.
  ASSERT_TRUE(frames_until({&a, &b}, both_gone, 40000));
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(EngineClock::now() - died).count();
  std::fprintf(stderr, "both ends reported the disconnection %lld ms after the relay died\n",
               static_cast<long long>(ms));
  RecordProperty("disconnect_ms", static_cast<int>(ms));
  EXPECT_EQ(a.disconnected[b.id()], 1);
  EXPECT_EQ(b.disconnected[a.id()], 1);
}

// Spoils the bytes one end of a splice sends once `at` of them went through: flips one, or
// writes earlier bytes over the following ones.
struct Spoiler {
  enum Kind { kFlip, kReplay } kind;
  size_t at;
  size_t offset[2] = {0, 0};
  Bytes seen[2];
  int spoiled = 0;

  void operator()(int from, uint8_t* data, size_t len) {
    Bytes& past = seen[from];
    for (size_t i = 0; i < len; ++i, ++offset[from]) {
      const size_t pos = offset[from];
      past.push_back(data[i]);
      if (kind == kFlip && pos == at) {
        data[i] ^= 0x20;
        ++spoiled;
      }
      if (kind == kReplay && pos >= at && pos < at + 2048) {
        data[i] = past[pos - 8192];
        ++spoiled;
      }
    }
  }
};

TEST(EngineRelay, ATamperingRelayGetsNoForgedPacketAccepted) {
  const struct Case {
    const char* name;
    Spoiler::Kind kind;
  } cases[] = {{"one flipped byte", Spoiler::kFlip}, {"replayed earlier bytes", Spoiler::kReplay}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RelayNet net;
    ASSERT_TRUE(net.start(0));
    EnginePeer& relay = net.relay;
    // Runs on the relay's network thread; read here only once that thread is gone.
    auto spoiler = std::make_shared<Spoiler>();
    spoiler->kind = c.kind;
    spoiler->at = 60000;  // well past the handshakes, inside the packets below
    DhtTestHook::set_relay_tamper(relay.peer.transport(),
                                  [spoiler](int from, uint8_t* d, size_t n) { (*spoiler)(from, d, n); });
    EnginePeer a, b;
    ASSERT_TRUE(connect_by_key(a, b, relay.bootstrap(), true, net.nodes()));
    ASSERT_EQ(a.peer.get_peer_path(b.id()), "relayed");

    std::vector<Bytes> sent;
    for (int i = 0; i < 150; ++i) {
      sent.push_back(numbered(i, 1000));
      a.send(b.id(), sent.back());
    }
    const std::vector<Bytes>& got = b.packets[a.id()];
    // Whatever b accepted came before the spoiled bytes, in order and intact; nothing after them.
    frames_until(
        {&relay, &net.helpers[0], &net.helpers[1], &a, &b},
        [&] { return got.size() == sent.size() || b.disconnected.count(a.id()); }, 3000);
    frames_until(
        {&relay, &net.helpers[0], &net.helpers[1], &a, &b}, [] { return false; }, 500);
    std::fprintf(stderr, "%s: %zu of %zu packets accepted, b %s\n", c.name, got.size(), sent.size(),
                 b.disconnected.count(a.id()) ? "disconnected" : "still connected");
    relay.peer._close();
    EXPECT_GT(spoiler->spoiled, 0);
    EXPECT_LT(got.size(), sent.size());
    EXPECT_GE(got.size(), 30u);  // the packets before the spoiled bytes
    for (size_t i = 0; i < got.size(); ++i) {
      ASSERT_EQ(got[i], sent[i]) << "packet " << i;
    }
  }
}

// Bogus RELAY_CONNECT requests at the relay's socket from `kSources` loopback sockets: first ends
// of tokens nobody completes. Runs on its own thread until stopped, bounded in count and in time:
// it ends before the first of its waiting ends would time out (10 s), so the relay's count of
// splices only grows while it runs.
class PairingFlood {
 public:
  static constexpr int kSources = 16;
  static constexpr int kMaxRequests = 20000;
  static constexpr int kMaxMs = 9000;

  explicit PairingFlood(uint16_t relay_port) : port_(relay_port) {
    for (int& fd : fds_) {
      fd = socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (fd >= 0) bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    thread_ = std::thread([this] { _run(); });
  }
  ~PairingFlood() {
    stop();
    for (int fd : fds_) {
      if (fd >= 0) close(fd);
    }
  }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int sent() const { return sent_.load(); }

 private:
  void _run() {
    std::mt19937_64 rng(7);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port_);
    const auto until = EngineClock::now() + std::chrono::milliseconds(kMaxMs);
    for (int i = 0; i < kMaxRequests && !stop_ && EngineClock::now() < until; ++i) {
      Key32 target;
      for (auto& b : target) b = static_cast<uint8_t>(rng());
      RelayConnectRequest c;
      c.initiator = rng() % 2;
      c.stream_id = static_cast<uint32_t>(1 + rng() % 1000000);
      const std::vector<uint8_t> value = encode_relay_connect_request(c);
      RequestFields f;
      f.tid = static_cast<uint16_t>(rng());
      f.to = IPv4Address::from(127, 0, 0, 1, port_);
      f.command = dht_cmd::kRelayConnect;
      f.target = &target;
      f.value = value.data();
      f.value_len = value.size();
      const std::vector<uint8_t> datagram = encode_request(f);
      const int fd = fds_[static_cast<size_t>(i % kSources)];
      sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
      sent_.fetch_add(1);
      if (i % 2 == 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  uint16_t port_;
  int fds_[kSources];
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> sent_{0};
};

TEST(EngineRelay, APairingFloodNeitherKeepsARealPairOutNorGrowsTheRelayPastItsBounds) {
  RelayNet net;
  ASSERT_TRUE(net.start(0));
  const RelayLimits limits;  // the defaults: at most max_pending_per_host waiting ends per source
  EnginePeer a, b;
  std::vector<EnginePeer*> framed = net.nodes();
  framed.push_back(&a);
  framed.push_back(&b);
  // The players are in the DHT and know the relay before the flood, which is about pairing.
  ASSERT_TRUE(join_both(a, b, net.relay.bootstrap(), true, framed));
  PairingFlood flood(net.relay.peer.get_stats().bound_port);
  int most = 0;
  auto sample = [&] {
    most = std::max(most, net.relay.peer.get_dht_status().relay_splices);
    return most >= PairingFlood::kSources * limits.max_pending_per_host;
  };
  // The flood fills every source's share of waiting ends before the players dial.
  EXPECT_TRUE(frames_until(framed, sample, 5000));
  ASSERT_TRUE(dial_by_key(a, b, framed));
  ASSERT_EQ(b.peer.get_peer_path(a.id()), "relayed");
  std::vector<Bytes> sent;
  for (int i = 0; i < 100; ++i) {
    sent.push_back(numbered(i, 10000));
    a.send(b.id(), sent.back());
  }
  const std::vector<Bytes>& got = b.packets[a.id()];
  ASSERT_TRUE(frames_until(
      framed,
      [&] {
        sample();
        return got.size() == sent.size();
      },
      10000));
  EXPECT_TRUE(got == sent);
  flood.stop();
  std::fprintf(stderr, "%d bogus requests; at most %d splices at the relay\n", flood.sent(), most);
  // Every source's waiting ends are capped, and the real pair holds one splice.
  EXPECT_LE(most, PairingFlood::kSources * limits.max_pending_per_host + 1);
}

}  // namespace
}  // namespace corvane::test
