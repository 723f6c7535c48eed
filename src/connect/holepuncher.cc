/*
 * Opens a path between two NATs by sending one-byte probes until one from the remote's host
 * arrives. The owner supplies socket, addresses and handlers, calls start() and then drives the
 * work through tick(), whose first call sets the clock. The two firewall classes choose the way of
 * probing. Probes come in through on_probe for the main socket and _on_extra_datagram for the
 * extra ones, and a match ends in _succeed. The handlers run inside these calls, so the owner must
 * expect its state to change before they return.
 */
#include "connect/holepuncher.h"

#include <cstdlib>

#include "common/log.h"

namespace corvane {

namespace {
// The length alone marks a probe: _on_extra_datagram checks for one byte and does not look at its
// value.
const uint8_t kProbe[1] = {0x00};
}  // namespace

const char* to_string(Holepuncher::Mode mode) {
  switch (mode) {
    case Holepuncher::Mode::kIdle:
      return "idle";
    case Holepuncher::Mode::kWaiting:
      return "waiting";
    case Holepuncher::Mode::kConsistent:
      return "consistent";
    case Holepuncher::Mode::kRandomPorts:
      return "random ports";
    case Holepuncher::Mode::kBirthday:
      return "birthday";
    case Holepuncher::Mode::kPunched:
      return "punched";
    case Holepuncher::Mode::kFailed:
      return "failed";
  }
  return "unknown";
}

Holepuncher::Holepuncher(std::function<uint32_t()> random) : random_(std::move(random)) {}

Holepuncher::~Holepuncher() { _close_extra_sockets(); }

// Drops the handlers without calling them, and destroys a punch socket that was not taken. Only
// after this can start() run again.
void Holepuncher::reset() {
  _close_extra_sockets();
  punch_socket_.reset();
  socket_ = nullptr;
  factory_ = nullptr;
  local_firewall_ = remote_firewall_ = 0;
  for (auto& a : remote_) a = IPv4Address{};
  remote_count_ = 0;
  mode_ = probing_mode_ = Mode::kIdle;
  punching_ = punched_ = started_ = clock_started_ = probed_ = false;
  start_time_ = last_probe_time_ = 0;
  rounds_ = random_probes_ = birthday_index_ = birthday_probes_ = 0;
  first_pass_ = false;
  punched_address_ = IPv4Address{};
  on_success_ = nullptr;
  on_failure_ = nullptr;
}

void Holepuncher::set_socket(PunchSocket* socket, PunchSocketFactory* factory, int local_firewall) {
  socket_ = socket;
  factory_ = factory;
  local_firewall_ = local_firewall;
}

// Replaces the whole list and may be called while punching; the next tick and the next match use
// the new entries. Addresses beyond the limit are dropped.
void Holepuncher::set_remote(int remote_firewall, const IPv4Address* addresses, int count) {
  remote_firewall_ = remote_firewall;
  remote_count_ = 0;
  for (int i = 0; i < count && remote_count_ < kMaxRemoteAddresses; ++i) remote_[remote_count_++] = addresses[i];
}

void Holepuncher::set_handlers(SuccessHandler on_success, FailureHandler on_failure) {
  on_success_ = std::move(on_success);
  on_failure_ = std::move(on_failure);
}

void Holepuncher::start() {
  if (started_) return;
  started_ = true;
  punching_ = true;
  punched_ = false;
  clock_started_ = probed_ = false;
  rounds_ = random_probes_ = birthday_index_ = birthday_probes_ = 0;
  first_pass_ = true;
  // Class 0 means not known yet. With both classes known the mode is chosen now, and the failure
  // handler can run before start() returns.
  if (local_firewall_ != 0 && remote_firewall_ != 0) {
    _choose_mode();
  } else {
    _set_mode(Mode::kWaiting);
  }
}

// probing_mode_ keeps the way of probing that was in use, since success, failure and stop() change
// mode_ alone.
void Holepuncher::_set_mode(Mode mode) {
  mode_ = mode;
  probing_mode_ = mode;
}

// One predictable side is enough. If the remote is random, one socket tries many of its ports; if
// this side is random, many sockets aim at the remote's one known port. With both random there is
// no fixed port to aim at, so it fails at once.
void Holepuncher::_choose_mode() {
  bool local_random = is_random(local_firewall_);
  bool remote_random = is_random(remote_firewall_);
  if (local_random && remote_random) {
    _fail();
  } else if (!local_random && !remote_random) {
    _set_mode(Mode::kConsistent);
  } else if (remote_random) {
    _set_mode(Mode::kRandomPorts);
  } else {
    _set_mode(Mode::kBirthday);
    _open_extra_sockets();
  }
}

bool Holepuncher::tick(uint64_t now) {
  if (!started_ || punched_) return punching_;
  if (!clock_started_) {
    clock_started_ = true;
    start_time_ = now;
  }
  switch (mode_) {
    case Mode::kWaiting:
      if (local_firewall_ != 0 && remote_firewall_ != 0) {
        _choose_mode();
      } else if (now - start_time_ > kWaitForClassesMs) {
        // Classes that never arrive must not block the punch, so after the wait it goes on as if
        // both sides kept their ports.
        _set_mode(Mode::kConsistent);
      }
      break;
    case Mode::kConsistent:
      _tick_consistent(now);
      break;
    case Mode::kRandomPorts:
      _tick_random(now);
      break;
    case Mode::kBirthday:
      _tick_birthday(now);
      break;
    default:
      break;
  }
  return punching_;
}

// The first step runs at once; later ones wait out the interval.
bool Holepuncher::_paced(uint64_t now, uint64_t interval) {
  if (probed_ && now - last_probe_time_ < interval) return false;
  probed_ = true;
  last_probe_time_ = now;
  return true;
}

void Holepuncher::_tick_consistent(uint64_t now) {
  if (!_paced(now, kRoundIntervalMs)) return;
  // Checked after the pacing, so the last round still has a full interval for an answer before the
  // failure is reported.
  if (rounds_ >= kMaxRounds) return _fail();
  // Rounds set the overall time limit while probes go out only on every kRoundsPerProbe-th one,
  // starting with round 0.
  if (rounds_ % kRoundsPerProbe == 0) {
    for (int i = 0; i < remote_count_; ++i) _probe(socket_, remote_[i], kProbeTtl);
  }
  ++rounds_;
}

void Holepuncher::_tick_random(uint64_t now) {
  if (!_paced(now, kProbeIntervalMs)) return;
  if (random_probes_ >= kMaxProbes) return _fail();
  IPv4Address to = remote_count_ > 0 ? remote_[0] : IPv4Address{};
  // Only the host of the first address is kept; the known port is of no use against a remote that
  // maps each destination to a new one.
  to.port = _random_port();
  _probe(socket_, to, kProbeTtl);
  ++random_probes_;
}

void Holepuncher::_tick_birthday(uint64_t now) {
  if (!extra_active_ || !_paced(now, kProbeIntervalMs)) return;
  if (birthday_probes_ >= kMaxProbes) {
    _close_extra_sockets();
    return _fail();
  }
  PunchSocket* s = extra_[birthday_index_].get();
  if (s && remote_count_ > 0) _probe(s, remote_[0], first_pass_ ? kFirstPassTtl : kProbeTtl);
  ++birthday_probes_;
  // One socket sends per step, and the TTL changes after a full pass. With three sockets, steps 0
  // to 2 use kFirstPassTtl and step 3 returns to socket 0 with kProbeTtl.
  if (++birthday_index_ >= extra_count_) {
    birthday_index_ = 0;
    first_pass_ = false;
  }
}

void Holepuncher::_open_extra_sockets() {
  if (!socket_ || !factory_ || extra_count_ > 0 || remote_count_ == 0 || remote_[0].port == 0) return;
  while (extra_count_ < kMaxExtraSockets) {
    std::unique_ptr<PunchSocket> s = factory_->open();
    // When no more sockets can be opened, the punch goes on with those it has.
    if (!s) break;
    PunchSocket* raw = s.get();
    // The callback carries the socket's own pointer, so the one that received the probe can be
    // found and kept. It also holds this object, which is why the destructor closes the sockets.
    raw->set_receive(
        [this, raw](const uint8_t*, size_t len, const IPv4Address& from) { _on_extra_datagram(raw, len, from); });
    extra_[extra_count_++] = std::move(s);
    _probe(raw, remote_[0], kFirstPassTtl);
  }
  birthday_index_ = 0;
  first_pass_ = true;
  extra_active_ = extra_count_ > 0;
  CVP_LOG("[Holepuncher] Birthday attack: opened %d sockets\n", extra_count_);
}

void Holepuncher::_close_extra_sockets() {
  for (int i = 0; i < extra_count_; ++i) {
    // A slot is empty when its socket was moved out as the punch socket.
    if (extra_[i]) extra_[i]->close();
    extra_[i].reset();
  }
  extra_count_ = 0;
  extra_active_ = false;
}

void Holepuncher::_on_extra_datagram(PunchSocket* socket, size_t len, const IPv4Address& from) {
  if (len != 1 || punched_) return;
  if (!matches(from)) {
    CVP_LOG("[Holepuncher] IGNORING birthday probe from non-remote IP %d.%d.%d.%d:%d\n", from.host[0], from.host[1],
            from.host[2], from.host[3], from.port);
    return;
  }
  for (int i = 0; i < extra_count_; ++i) {
    if (extra_[i].get() == socket) {
      // The winner leaves the array before _succeed closes the rest; otherwise the socket that
      // owns the open path would be closed too.
      punch_socket_ = std::move(extra_[i]);
      break;
    }
  }
  _succeed(from);
}

void Holepuncher::on_probe(const IPv4Address& from) {
  if (punched_) return;
  // A prober that is not punching answers with a probe instead of claiming the path, so the far
  // end can still get its proof.
  if (!punching_) {
    _probe(socket_, from, kProbeTtl);
    return;
  }
  if (!matches(from)) {
    CVP_LOG("[Holepuncher] IGNORING probe from non-remote IP %d.%d.%d.%d:%d\n", from.host[0], from.host[1],
            from.host[2], from.host[3], from.port);
    return;
  }
  _succeed(from);
}

// Closes every extra socket but the punch socket, then reports.
void Holepuncher::_succeed(const IPv4Address& from) {
  punched_address_ = from;
  mode_ = Mode::kPunched;
  punching_ = false;
  punched_ = true;
  _close_extra_sockets();
  // The handler is copied because it may call reset(), which clears on_success_ and would destroy
  // the function while it runs. The state is final by then, so the handler sees a finished punch.
  SuccessHandler cb = on_success_;
  if (cb) cb(from);
}

void Holepuncher::_fail() {
  punching_ = false;
  mode_ = Mode::kFailed;
  FailureHandler cb = on_failure_;
  if (cb) cb();
}

// Ends a running punch as a failure and reports it. Before the start or after an outcome it does
// nothing, so the handler is not called a second time.
void Holepuncher::stop() {
  if (!punching_ && mode_ != Mode::kWaiting) return;
  punching_ = false;
  mode_ = Mode::kFailed;
  _close_extra_sockets();
  if (punched_) return;
  FailureHandler cb = on_failure_;
  if (cb) cb();
}

// Ignores the port, since a NAT may send from another port than the one announced: a host listed
// with port 4000 still matches when its probe comes from port 51022.
bool Holepuncher::matches(const IPv4Address& address) const {
  for (int i = 0; i < remote_count_; ++i) {
    if (remote_[i].same_host(address)) return true;
  }
  return false;
}

bool Holepuncher::matches_exactly(const IPv4Address& address) const {
  for (int i = 0; i < remote_count_; ++i) {
    if (remote_[i] == address) return true;
  }
  return false;
}

std::unique_ptr<PunchSocket> Holepuncher::take_punch_socket() {
  // The callback refers to this prober, so it is removed before the socket passes to its new
  // owner. The result is null when the main socket won.
  if (punch_socket_) punch_socket_->set_receive(nullptr);
  return std::move(punch_socket_);
}

void Holepuncher::_probe(PunchSocket* socket, const IPv4Address& to, int ttl) {
  if (socket) socket->send(to, kProbe, sizeof kProbe, ttl);
}

uint16_t Holepuncher::_random_port() {
  uint32_t r = random_ ? random_() : static_cast<uint32_t>(std::rand());
  // The result lies between kRandomPortBase and kRandomPortBase + kRandomPortSpan - 1.
  return static_cast<uint16_t>(kRandomPortBase + r % kRandomPortSpan);
}

}  // namespace corvane
