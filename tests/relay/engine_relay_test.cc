// Two engine peers connected through a relay on loopback, end to end: a relay that dies (killed,
// so it sends nothing more) is reported as a disconnection on both ends, and a relay that
// tampers with the bytes it forwards cannot get one forged engine packet accepted.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <fcntl.h>
#include <poll.h>
#include <cstdio>
#include <mutex>

#include "engine_relay.h"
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

}  // namespace
}  // namespace corvane::test
