/*
 * Turns each datagram given to send into zero, one or two timed entries in a heap, which the test
 * drains by moving its own clock to next_delivery and calling pop until it returns false. Random
 * draws happen in send, so the order of send calls decides the outcome for a seed.
 */
#include "testkit/sim_link.h"

#include <algorithm>

namespace corvane::testkit {

SimLink::SimLink(const LinkConfig& config, uint64_t seed) : config_(config), rng_(seed) {}

bool SimLink::_chance(double p) {
  if (p <= 0) return false;
  return std::uniform_real_distribution<double>(0, 1)(rng_) < p;
}

void SimLink::send(const uint8_t* data, size_t len, uint64_t now_us) {
  sent_++;
  if (cut_ || _chance(config_.loss)) {
    dropped_++;
    return;
  }
  uint64_t depart = now_us;
  if (config_.bandwidth) {
    uint64_t start = std::max(now_us, link_free_at_);
    // Bytes still queued, derived from time: at 1,000,000 bytes per second, a link that frees up
    // 2,000 us from now has a backlog of 2,000 bytes.
    uint64_t backlog = (start - now_us) * config_.bandwidth / 1'000'000;
    if (backlog + len > config_.queue_bytes) {
      dropped_++;
      return;
    }
    link_free_at_ = start + std::max<uint64_t>(1, len * 1'000'000 / config_.bandwidth);
    depart = link_free_at_;
  }
  uint64_t at = depart + config_.delay_us;
  if (config_.reorder_delay_us && _chance(config_.reorder)) {
    at += std::uniform_int_distribution<uint64_t>(1, config_.reorder_delay_us)(rng_);
  }
  _schedule(data, len, at);
  if (_chance(config_.duplicate)) _schedule(data, len, at + 1);
}

void SimLink::_schedule(const uint8_t* data, size_t len, uint64_t at) {
  queue_.push(InFlight{at, order_++, std::vector<uint8_t>(data, data + len)});
}

uint64_t SimLink::next_delivery() const { return queue_.empty() ? kNever : queue_.top().at; }

bool SimLink::pop(uint64_t now_us, std::vector<uint8_t>* out) {
  if (queue_.empty() || queue_.top().at > now_us) return false;
  *out = std::move(const_cast<InFlight&>(queue_.top()).bytes);
  queue_.pop();
  delivered_++;
  return true;
}

}  // namespace corvane::testkit
