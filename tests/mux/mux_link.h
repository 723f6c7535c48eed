#pragma once

// Two multiplexers wired to each other through their send functions. In direct mode a frame is
// handed to the other side inside the send call; in queued mode frames wait in per-direction
// queues until the test delivers them, so interleavings can be chosen.

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "common/log.h"
#include "mux/protomux.h"
#include "mux/protomux_wire.h"

namespace corvane::testkit {

using Bytes = std::vector<uint8_t>;

class MuxLink {
 public:
  explicit MuxLink(bool queued = false, ProtomuxLimits limits = {}) : queued_(queued) {
    a = std::make_unique<Protomux>([this](const uint8_t* p, size_t n) { return carry(true, p, n); }, limits);
    b = std::make_unique<Protomux>([this](const uint8_t* p, size_t n) { return carry(false, p, n); }, limits);
  }

  std::unique_ptr<Protomux> a;
  std::unique_ptr<Protomux> b;
  std::vector<Bytes> sent_by_a;
  std::vector<Bytes> sent_by_b;
  // What the send functions answer (false simulates back-pressure).
  bool accept = true;

  // Delivers one queued frame towards b (from a) or towards a (from b); false if none waits.
  bool deliver_to_b() { return deliver(to_b_, b.get()); }
  bool deliver_to_a() { return deliver(to_a_, a.get()); }
  // Delivers until both queues are empty, alternating directions.
  void pump() {
    for (int guard = 0; guard < 100000; ++guard) {
      const bool moved_b = deliver_to_b();
      const bool moved_a = deliver_to_a();
      if (!moved_b && !moved_a) return;
    }
  }
  size_t waiting_to_b() const { return to_b_.size(); }
  size_t waiting_to_a() const { return to_a_.size(); }

 private:
  bool carry(bool from_a, const uint8_t* p, size_t n) {
    Bytes frame(p, p + n);
    (from_a ? sent_by_a : sent_by_b).push_back(frame);
    if (queued_) {
      (from_a ? to_b_ : to_a_).push_back(std::move(frame));
    } else if (Protomux* peer = from_a ? b.get() : a.get()) {
      peer->recv(frame.data(), frame.size());
    }
    return accept;
  }
  static bool deliver(std::deque<Bytes>& q, Protomux* to) {
    if (q.empty()) return false;
    Bytes frame = std::move(q.front());
    q.pop_front();
    if (to) to->recv(frame.data(), frame.size());
    return true;
  }

  bool queued_;
  std::deque<Bytes> to_b_;
  std::deque<Bytes> to_a_;
};

// Raw frames, as a peer would send them.
inline Bytes open_frame(uint64_t local_id, const std::string& protocol, const Bytes& id = {}, const Bytes& hs = {}) {
  return protomux_wire::encode_open(local_id, protocol, id, hs.data(), hs.size());
}
inline Bytes message_frame(uint64_t channel, uint64_t type, const Bytes& payload) {
  Bytes f(protomux_wire::message_size(channel, type, payload.size()));
  protomux_wire::write_message(f.data(), channel, type, payload.data(), payload.size());
  return f;
}
inline Bytes reject_frame(uint64_t id) { return protomux_wire::encode_id_frame(protomux_wire::kReject, id); }
inline Bytes close_frame(uint64_t id) { return protomux_wire::encode_id_frame(protomux_wire::kClose, id); }

// Collects log lines while alive.
class LogCapture {
 public:
  LogCapture() {
    log::set_sink([this](const std::string& line) { lines.push_back(line); });
  }
  ~LogCapture() { log::set_sink({}); }
  bool contains(const std::string& line) const {
    for (const auto& l : lines) {
      if (l == line) return true;
    }
    return false;
  }
  std::vector<std::string> lines;
};

// What a channel saw, for assertions.
struct ChannelEvents {
  int opened = 0;
  int closed = 0;
  int destroyed = 0;
  bool close_remote = false;
  Bytes handshake;
  std::vector<std::pair<uint32_t, Bytes>> messages;  // (type, payload)
  std::vector<std::string> order;                    // "open", "close", "destroy"

  // Installs on_open, on_close, on_destroy and `types` message handlers.
  void attach(ProtomuxChannel* ch, int types = 2) {
    ch->on_open = [this](const uint8_t* p, size_t n) {
      ++opened;
      handshake.assign(p, p + n);
      order.push_back("open");
    };
    ch->on_close = [this](bool remote) {
      ++closed;
      close_remote = remote;
      order.push_back("close");
    };
    ch->on_destroy = [this] {
      ++destroyed;
      order.push_back("destroy");
    };
    for (int t = 0; t < types; ++t) {
      ch->add_message([this, t](const uint8_t* p, size_t n, ProtomuxChannel&) {
        messages.emplace_back(static_cast<uint32_t>(t), Bytes(p, p + n));
      });
    }
  }
};

}  // namespace corvane::testkit
