#pragma once

// Holepuncher: opens a path through the NATs between two nodes by sending one-byte probes (0x00)
// to the addresses the other side reported until a probe of the other side arrives.
//
// The mode follows from the two firewall classes (0 unknown, 1 open, 2 consistent, 3 and above
// random):
//   both known, neither random   consistent: a round per second, probes to every remote address
//                                in rounds 0, 4 and 8, failure after the tenth round
//   local fine, remote random    random ports: one probe per 20 ms to the remote host at a port
//                                in 1000-65535, failure after 1750 probes
//   local random, remote fine    birthday: up to 256 extra sockets, each probing the first remote
//                                address in turn every 20 ms (TTL 5 on the first pass, so the
//                                probe opens our mapping without reaching the far NAT), failure
//                                after 1750 probes
//   both random                  failure at once
//   a class unknown              wait up to 5 s for both, then consistent
//
// A probe counts when its sender's host (not port) is one of the remote hosts; the success handler
// gets the sender's address. Probes from other hosts are ignored while punching; before start and
// after a failure every probe is answered with one, so a peer still punching toward us gets
// through.
//
// Time comes only from tick(now). Handlers are called as the last step of the call that runs them,
// so they may reset or stop the prober.

#include <cstdint>
#include <functional>
#include <memory>

#include "connect/punch_socket.h"
#include "encoding/records.h"

namespace corvane {

class Holepuncher {
 public:
  enum class Mode : int {
    kIdle = 0,
    kWaiting = 1,
    kConsistent = 2,
    kRandomPorts = 3,
    kBirthday = 4,
    kPunched = 5,
    kFailed = 6,
  };

  // Fixed by the protocol.
  static constexpr int kMaxRemoteAddresses = 8;
  static constexpr int kMaxExtraSockets = 256;
  static constexpr uint64_t kWaitForClassesMs = 5000;
  static constexpr uint64_t kRoundIntervalMs = 1000;
  static constexpr int kMaxRounds = 10;
  static constexpr int kRoundsPerProbe = 4;  // consistent rounds 0, 4, 8 probe
  static constexpr uint64_t kProbeIntervalMs = 20;
  static constexpr int kMaxProbes = 1750;
  static constexpr int kProbeTtl = 64;
  static constexpr int kFirstPassTtl = 5;
  static constexpr uint16_t kRandomPortBase = 1000;
  static constexpr uint32_t kRandomPortSpan = 64536;  // 1000-65535

  using SuccessHandler = std::function<void(const IPv4Address& address)>;
  using FailureHandler = std::function<void()>;

  // `random` draws the random-mode ports; the C library's rand() when empty.
  explicit Holepuncher(std::function<uint32_t()> random = {});
  ~Holepuncher();
  Holepuncher(const Holepuncher&) = delete;
  Holepuncher& operator=(const Holepuncher&) = delete;

  // Closes the extra and punch sockets and clears every field and both handlers (the random source
  // stays).
  void reset();
  // The main socket (borrowed; null sends nothing), where extra sockets come from (borrowed; null
  // opens none) and this node's firewall class.
  void set_socket(PunchSocket* socket, PunchSocketFactory* factory, int local_firewall);
  // Replaces the remote set; the first 8 addresses are kept.
  void set_remote(int remote_firewall, const IPv4Address* addresses, int count);
  void set_handlers(SuccessHandler on_success, FailureHandler on_failure);
  void set_random(std::function<uint32_t()> random) { random_ = std::move(random); }

  // Once only; later calls do nothing.
  void start();
  // True while punching.
  bool tick(uint64_t now);
  // A probe that arrived on the main socket.
  void on_probe(const IPv4Address& from);
  // The host of `address` is one of the remote hosts.
  bool matches(const IPv4Address& address) const;
  // The port is compared too.
  bool matches_exactly(const IPv4Address& address) const;
  // The extra socket the punch succeeded on (no longer receiving, no longer ours), or null.
  std::unique_ptr<PunchSocket> take_punch_socket();
  // Ends punching; runs the failure handler unless punched. Only while punching or waiting.
  void stop();

  Mode mode() const { return mode_; }
  // The mode it was probing in (idle, waiting, consistent, random ports or birthday); it stays
  // after the punch succeeded or failed.
  Mode probing_mode() const { return probing_mode_; }
  bool punching() const { return punching_; }
  bool punched() const { return punched_; }
  bool started() const { return started_; }
  bool seeded() const { return socket_ != nullptr; }
  const IPv4Address& punched_address() const { return punched_address_; }
  int local_firewall() const { return local_firewall_; }
  int remote_firewall() const { return remote_firewall_; }
  int remote_count() const { return remote_count_; }
  const IPv4Address& remote(int i) const { return remote_[i]; }
  int rounds() const { return rounds_; }
  int random_probes() const { return random_probes_; }
  int birthday_probes() const { return birthday_probes_; }
  int extra_socket_count() const { return extra_count_; }
  bool first_pass() const { return first_pass_; }
  bool has_punch_socket() const { return punch_socket_ != nullptr; }

 private:
  static bool is_random(int firewall) { return firewall > 2; }
  void _choose_mode();
  void _set_mode(Mode mode);
  void _tick_consistent(uint64_t now);
  void _tick_random(uint64_t now);
  void _tick_birthday(uint64_t now);
  bool _paced(uint64_t now, uint64_t interval);
  void _open_extra_sockets();
  void _close_extra_sockets();
  void _on_extra_datagram(PunchSocket* socket, size_t len, const IPv4Address& from);
  void _succeed(const IPv4Address& from);
  void _fail();
  void _probe(PunchSocket* socket, const IPv4Address& to, int ttl);
  uint16_t _random_port();

  std::function<uint32_t()> random_;
  PunchSocket* socket_ = nullptr;
  PunchSocketFactory* factory_ = nullptr;
  int local_firewall_ = 0;
  int remote_firewall_ = 0;
  IPv4Address remote_[kMaxRemoteAddresses];
  int remote_count_ = 0;

  Mode mode_ = Mode::kIdle;
  Mode probing_mode_ = Mode::kIdle;
  bool punching_ = false;
  bool punched_ = false;
  bool started_ = false;
  bool clock_started_ = false;
  bool probed_ = false;  // a paced step has run (the first one is not held back)
  uint64_t start_time_ = 0;
  uint64_t last_probe_time_ = 0;
  int rounds_ = 0;
  int random_probes_ = 0;

  std::unique_ptr<PunchSocket> extra_[kMaxExtraSockets];
  int extra_count_ = 0;
  bool extra_active_ = false;
  int birthday_index_ = 0;
  int birthday_probes_ = 0;
  bool first_pass_ = false;

  std::unique_ptr<PunchSocket> punch_socket_;
  IPv4Address punched_address_;
  SuccessHandler on_success_;
  FailureHandler on_failure_;
};

const char* to_string(Holepuncher::Mode mode);

}  // namespace corvane
