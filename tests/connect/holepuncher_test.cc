/*
 * Drives one Holepuncher by a hand-moved clock and checks which mode it picks, when and where it
 * probes, and how it ends. A test seeds the firewall classes, addresses and handlers, calls start,
 * then either ticks time forward or hands in a probe as if it had arrived. Fake sockets log what
 * is sent, while the handlers and the log sink collect results in the fixture. Tests that run
 * several cases call reset before seeding again.
 */
#include "connect/holepuncher.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "common/log.h"
#include "connect/fake_punch_socket.h"
#include "testkit/fake_clock.h"

namespace corvane {
namespace {

using test::FakeFactory;
using test::FakeSocket;
using test::Sent;
using test::SocketState;
using testkit::FakeClock;

// The first two share a port but not a host, and the stranger shares no host with either. The
// tests rely on this because the prober matches a probe's sender by host, not by port.
const IPv4Address kRemote = IPv4Address::from(203, 0, 113, 7, 40000);
const IPv4Address kRemoteLan = IPv4Address::from(192, 168, 1, 7, 40000);
const IPv4Address kStranger = IPv4Address::from(198, 51, 100, 9, 4000);

class HolepuncherTest : public ::testing::Test {
 protected:
  // The fixed generator seed makes the random ports the same on each run.
  HolepuncherTest() : rng_(7), hp_([this] { return static_cast<uint32_t>(rng_()); }) {}

  // The sink captures this fixture and the log settings are global, so a sink left in place would
  // write into a destroyed object during a later test.
  void TearDown() override {
    log::set_sink(nullptr);
    log::set_switches_for_test(false, false, false);
  }

  // Installs the recording handlers and the factory each time, so a test that wants its own must
  // set them after this call. It neither resets nor starts the prober.
  void seed(int local, int remote, std::vector<IPv4Address> addresses = {kRemote}) {
    hp_.set_socket(&main_, &factory_, local);
    hp_.set_remote(remote, addresses.data(), static_cast<int>(addresses.size()));
    hp_.set_handlers([this](const IPv4Address& a) { successes_.push_back(a); },
                     [this] { failures_.push_back(clock_.now()); });
  }
  // Ticks every `step` ms for `ms` ms (the first tick now).
  void run_for(uint64_t ms, uint64_t step = 1) {
    // The end time itself gets no tick. From t0, run_for(5001) ticks at t0 to t0 + 5000 and leaves
    // the clock at t0 + 5001, which is the first tick of the next call.
    const uint64_t end = clock_.now() + ms;
    for (; clock_.now() < end; clock_.advance(step)) hp_.tick(clock_.now());
  }
  void capture_logs() {
    log::set_switches_for_test(true, false, false);
    log::set_sink([this](const std::string& line) { lines_.push_back(line); });
  }

  FakeClock clock_;
  std::vector<Sent> sent_;
  SocketState main_state_{49737};
  FakeSocket main_{&main_state_, &sent_, &clock_};
  FakeFactory factory_{&sent_, &clock_};
  std::mt19937 rng_;
  // Declared after the sockets and the factory so that it is destroyed before them: closing its
  // extra sockets writes to the states the factory holds.
  Holepuncher hp_;
  std::vector<IPv4Address> successes_;
  std::vector<uint64_t> failures_;
  std::vector<std::string> lines_;
};

TEST_F(HolepuncherTest, ModeFollowsTheTwoFirewallClasses) {
  struct Case {
    int local, remote;
    Holepuncher::Mode mode;
  };
  // In these pairs 1 and 2 behave alike, and so do 3 and 4. Which side has the high class matters:
  // 2/3 varies the ports, 3/2 opens many sockets. A 0 on either side waits.
  const Case cases[] = {
      {3, 3, Holepuncher::Mode::kFailed},      {4, 3, Holepuncher::Mode::kFailed},
      {2, 2, Holepuncher::Mode::kConsistent},  {1, 2, Holepuncher::Mode::kConsistent},
      {2, 3, Holepuncher::Mode::kRandomPorts}, {1, 4, Holepuncher::Mode::kRandomPorts},
      {3, 2, Holepuncher::Mode::kBirthday},    {3, 1, Holepuncher::Mode::kBirthday},
      {0, 2, Holepuncher::Mode::kWaiting},     {2, 0, Holepuncher::Mode::kWaiting},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.local) + "/" + std::to_string(c.remote));
    hp_.reset();
    failures_.clear();
    seed(c.local, c.remote);
    hp_.start();
    EXPECT_EQ(hp_.mode(), c.mode) << to_string(hp_.mode());
    const bool failed = c.mode == Holepuncher::Mode::kFailed;
    // No tick has run yet, so a hopeless pair must report its failure from within start. Waiting
    // already counts as punching.
    EXPECT_EQ(failures_.size(), failed ? 1u : 0u);
    EXPECT_EQ(hp_.punching(), !failed);
  }
}

TEST_F(HolepuncherTest, StartRunsOnce) {
  seed(2, 2);
  hp_.start();
  run_for(1500);
  const int rounds = hp_.rounds();
  // The clock stands still between the two readings, so a changed count could come just from the
  // second start.
  hp_.start();
  EXPECT_EQ(hp_.rounds(), rounds);
}

TEST_F(HolepuncherTest, BirthdayOpensExtraSocketsWithTtl5FirstPassThenTtl64) {
  for (int limit : {-1, 40}) {
    SCOPED_TRACE(limit);
    const int expected = limit < 0 ? Holepuncher::kMaxExtraSockets : limit;
    hp_.reset();
    // The reset must come first, because the extra sockets it closes point into these states.
    factory_.states.clear();
    // -1 lets the factory open without bound. With 40 it returns null from the 41st call on, and
    // the prober has to make do with the sockets it got.
    factory_.limit = limit;
    sent_.clear();
    seed(3, 2);
    hp_.start();
    ASSERT_EQ(hp_.extra_socket_count(), expected);
    // start itself sends one probe from each new socket at once, before any tick.
    ASSERT_EQ(sent_.size(), static_cast<size_t>(expected));
    for (int i = 0; i < expected; ++i) {
      EXPECT_EQ(sent_[i].to, kRemote);
      EXPECT_EQ(sent_[i].ttl, 5);
      EXPECT_EQ(sent_[i].from_port, 50000 + i);
    }
    sent_.clear();
    // One probe per 20 ms, socket after socket; the pass after the first uses TTL 64.
    run_for(20 * (expected + 2));
    ASSERT_EQ(sent_.size(), static_cast<size_t>(expected + 2));
    // With 40 sockets there are 42 probes. Number 39 leaves port 50039 with TTL 5, and number 40
    // wraps to port 50000 with TTL 64, 800 ms after the first.
    for (int i = 0; i < expected + 2; ++i) {
      EXPECT_EQ(sent_[i].from_port, 50000 + i % expected);
      EXPECT_EQ(sent_[i].ttl, i < expected ? 5 : 64);
      EXPECT_EQ(sent_[i].at, sent_[0].at + 20 * i);
    }
    EXPECT_FALSE(hp_.first_pass());
  }
}

TEST_F(HolepuncherTest, BirthdayWithoutSocketsDoesNotProbe) {
  struct Case {
    bool factory;
    IPv4Address remote;
  };
  // Two ways to end up without extra sockets: no factory, or a remote address with port 0. Neither
  // counts as a failure, so the prober stays in birthday mode and remains punching.
  const Case cases[] = {{false, kRemote}, {true, IPv4Address::from(203, 0, 113, 7, 0)}};
  for (const Case& c : cases) {
    hp_.reset();
    sent_.clear();
    seed(3, 2, {c.remote});
    // Has to follow seed, which sets the factory, and precede start, which opens the sockets.
    if (!c.factory) hp_.set_socket(&main_, nullptr, 3);
    hp_.start();
    run_for(1000);
    EXPECT_EQ(hp_.mode(), Holepuncher::Mode::kBirthday);
    EXPECT_EQ(hp_.extra_socket_count(), 0);
    EXPECT_TRUE(sent_.empty());
    EXPECT_TRUE(hp_.punching());
  }
}

TEST_F(HolepuncherTest, BirthdayFailsAfter1750ProbesAndClosesItsSockets) {
  seed(3, 2);
  hp_.start();
  const uint64_t t0 = clock_.now();
  // Runs a little past the limit, so a second failure report on a later tick would show. The 1750
  // probes leave out the burst sent by start; at one per 20 ms they take 35 seconds.
  run_for(20 * 1760, 20);
  ASSERT_EQ(failures_.size(), 1u);
  EXPECT_EQ(failures_[0], t0 + 20 * 1750);
  EXPECT_EQ(hp_.birthday_probes(), 1750);
  EXPECT_EQ(factory_.open_count(), 0);
  EXPECT_EQ(hp_.extra_socket_count(), 0);
}

TEST_F(HolepuncherTest, BirthdayProbeFromTheRemoteHostTakesThatSocket) {
  capture_logs();
  seed(3, 2);
  hp_.start();
  factory_.states[17].deliver(2, kRemote);  // not a probe
  factory_.states[17].deliver(1, kStranger);
  EXPECT_TRUE(successes_.empty());
  ASSERT_EQ(lines_.size(), 2u);  // the opening line and the stranger
  EXPECT_EQ(lines_[1], "[Holepuncher] IGNORING birthday probe from non-remote IP 198.51.100.9:4000\n");

  // Same host as the announced address but port 61000 instead of 40000. The prober must report the
  // port the probe really came from.
  const IPv4Address mapped = IPv4Address::from(203, 0, 113, 7, 61000);
  factory_.states[17].deliver(1, mapped);
  ASSERT_EQ(successes_.size(), 1u);
  EXPECT_EQ(successes_[0], mapped);
  EXPECT_EQ(hp_.mode(), Holepuncher::Mode::kPunched);
  EXPECT_EQ(hp_.punched_address(), mapped);
  // The socket that heard the probe stays open and the others are closed.
  EXPECT_EQ(factory_.open_count(), 1);
  EXPECT_FALSE(factory_.states[17].closed);

  std::unique_ptr<PunchSocket> s = hp_.take_punch_socket();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->local_port(), 50017);
  EXPECT_FALSE(factory_.states[17].receive);  // ours now: the prober no longer listens
  EXPECT_FALSE(hp_.take_punch_socket());
  // The test now owns the taken socket, so a reset must not close it.
  hp_.reset();
  EXPECT_FALSE(factory_.states[17].closed);
}

TEST_F(HolepuncherTest, ProbeFromARemoteHostOnAnotherPortSucceeds) {
  seed(2, 2, {kRemote, kRemoteLan});
  hp_.start();
  const IPv4Address other_port = IPv4Address::from(192, 168, 1, 7, 51234);
  // on_probe is the entry for probes on the main socket. The sender matches the second announced
  // address, so the whole list has to be searched.
  hp_.on_probe(other_port);
  ASSERT_EQ(successes_.size(), 1u);
  EXPECT_EQ(successes_[0], other_port);
  EXPECT_TRUE(hp_.punched());
  EXPECT_FALSE(hp_.punching());
  hp_.on_probe(kRemote);  // once punched, probes are ignored
  EXPECT_EQ(successes_.size(), 1u);
  EXPECT_FALSE(hp_.tick(clock_.now()));
}

TEST_F(HolepuncherTest, ProbeFromAnUnrelatedHostIsIgnored) {
  capture_logs();
  seed(2, 2);
  hp_.start();
  hp_.on_probe(kStranger);
  EXPECT_TRUE(successes_.empty());
  EXPECT_TRUE(hp_.punching());
  // Consistent mode writes no opening line as birthday mode does, so the stranger's line is the
  // first.
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0], "[Holepuncher] IGNORING probe from non-remote IP 198.51.100.9:4000\n");
}

TEST_F(HolepuncherTest, ProbesAreAnsweredBeforeStartAndAfterFailure) {
  seed(2, 2);
  // Before start, even a stranger gets an answer, sent from the main socket.
  hp_.on_probe(kStranger);
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0].to, kStranger);
  EXPECT_EQ(sent_[0].ttl, 64);
  EXPECT_EQ(sent_[0].from_port, 49737);

  seed(3, 3);
  hp_.start();  // fails at once
  hp_.on_probe(kRemote);
  // The second send is the answer to the remote host. It brings no success, since the attempt has
  // already failed.
  EXPECT_EQ(sent_.size(), 2u);
  EXPECT_TRUE(successes_.empty());
}

TEST_F(HolepuncherTest, WaitsFiveSecondsForTheClassesThenProbesConsistently) {
  seed(0, 0);
  hp_.start();
  const uint64_t t0 = clock_.now();
  run_for(5001);
  EXPECT_EQ(hp_.mode(), Holepuncher::Mode::kWaiting);
  EXPECT_TRUE(sent_.empty());
  // Ticks at 5001 and 5002 ms. Exactly 5000 ms still counted as waiting, and the one probe goes
  // out on the second of these ticks.
  run_for(2);
  EXPECT_EQ(hp_.mode(), Holepuncher::Mode::kConsistent);
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0].at, t0 + 5002);
}

TEST_F(HolepuncherTest, ClassesLearntWhileWaitingChooseTheMode) {
  seed(3, 0);
  hp_.start();
  run_for(100);
  EXPECT_EQ(hp_.mode(), Holepuncher::Mode::kWaiting);
  hp_.set_remote(2, &kRemote, 1);
  // One tick after the new class is set is enough to leave waiting and open the sockets.
  run_for(1);
  EXPECT_EQ(hp_.mode(), Holepuncher::Mode::kBirthday);
  EXPECT_EQ(hp_.extra_socket_count(), Holepuncher::kMaxExtraSockets);
}

TEST_F(HolepuncherTest, ConsistentRoundsProbeAt0And4And8SecondsThenFail) {
  seed(2, 1, {kRemote, kRemoteLan});
  hp_.start();
  const uint64_t t0 = clock_.now();
  run_for(12000);
  ASSERT_EQ(sent_.size(), 6u);
  for (int i = 0; i < 6; ++i) {
    // i / 2 pairs the sends, two addresses at each of 0, 4000 and 8000 ms. Rounds without a send
    // count too, which is how three bursts fit into ten rounds.
    EXPECT_EQ(sent_[i].at, t0 + 4000 * (i / 2));
    EXPECT_EQ(sent_[i].to, i % 2 ? kRemoteLan : kRemote);
    EXPECT_EQ(sent_[i].ttl, 64);
  }
  ASSERT_EQ(failures_.size(), 1u);
  EXPECT_EQ(failures_[0], t0 + 10000);
  EXPECT_EQ(hp_.rounds(), 10);
  EXPECT_EQ(hp_.mode(), Holepuncher::Mode::kFailed);
}

TEST_F(HolepuncherTest, RandomPortsProbeEvery20msAcrossThePortRangeThenFail) {
  seed(2, 3);
  hp_.start();
  const uint64_t t0 = clock_.now();
  run_for(36000);
  ASSERT_EQ(sent_.size(), 1750u);
  uint16_t lo = 65535, hi = 0;
  for (size_t i = 0; i < sent_.size(); ++i) {
    EXPECT_TRUE(sent_[i].to.same_host(kRemote));
    EXPECT_EQ(sent_[i].at, t0 + 20 * i);
    lo = std::min(lo, sent_[i].to.port);
    hi = std::max(hi, sent_[i].to.port);
  }
  // 1750 ports spread over some 64,000 lie about 37 apart on average, so the lowest and highest
  // should fall well inside these bounds.
  EXPECT_GE(lo, 1000);
  EXPECT_LT(lo, 2000);
  EXPECT_GT(hi, 64000);
  ASSERT_EQ(failures_.size(), 1u);
  // The last probe leaves at 34,980 ms, and the failure comes one interval later.
  EXPECT_EQ(failures_[0], t0 + 35000);
}

TEST_F(HolepuncherTest, StopFailsOnlyWhilePunching) {
  seed(3, 2);
  hp_.stop();  // idle: nothing
  EXPECT_TRUE(failures_.empty());
  hp_.start();
  hp_.stop();
  EXPECT_EQ(failures_.size(), 1u);
  EXPECT_EQ(hp_.mode(), Holepuncher::Mode::kFailed);
  EXPECT_EQ(factory_.open_count(), 0);
  hp_.stop();
  EXPECT_EQ(failures_.size(), 1u);

  hp_.reset();
  seed(2, 2);
  hp_.start();
  hp_.on_probe(kRemote);
  hp_.stop();  // punched: no failure
  EXPECT_EQ(failures_.size(), 1u);
}

TEST_F(HolepuncherTest, HandlersMayResetTheProber) {
  seed(3, 2);
  // The reset runs inside the prober's own callback and destroys the extra sockets, including the
  // one delivering the probe. The prober must not touch them after calling a handler.
  hp_.set_handlers([this](const IPv4Address&) { hp_.reset(); }, [this] { hp_.reset(); });
  hp_.start();
  factory_.states[3].deliver(1, kRemote);
  EXPECT_EQ(hp_.mode(), Holepuncher::Mode::kIdle);
  EXPECT_EQ(factory_.open_count(), 0);

  seed(3, 3);
  // Here the failure handler runs inside start, which must not overwrite the idle mode the reset
  // has set.
  hp_.set_handlers(nullptr, [this] { hp_.reset(); });
  hp_.start();
  EXPECT_EQ(hp_.mode(), Holepuncher::Mode::kIdle);
}

}  // namespace
}  // namespace corvane
