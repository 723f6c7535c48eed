/*
 * Builds repeatable test content and carries or records protocol messages in memory, so that
 * engines can be exercised without a network. A seed fixes the bytes, and the chunk table cut from
 * them gives the hashes and offsets to compare with. A recording transport stores what an engine
 * sends and decodes it on request. In a test network, connecting makes a pair of links, sending
 * queues a message or dispatches it to the far engine, and the run loop goes on until messages,
 * drains and worker results are used up.
 */
#include "overlay_test_util.h"

#include <algorithm>
#include <memory>
#include <random>
#include <vector>

namespace vaeloverlay::test {

// The same n and seed give the same bytes. One word more than n / 8 covers the remainder: n = 13
// makes 2 words, 16 bytes, of which 13 are copied.
std::string random_bytes(size_t n, uint32_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<uint64_t> words(n / 8 + 1);
  for (auto& w : words) w = rng();
  return std::string(reinterpret_cast<const char*>(words.data()), n);
}

// The slots cover the bytes in order without gaps: lengths {3, 5} give offsets 0 and 3 in 8 bytes.
TestContent TestContent::with_lengths(const std::vector<size_t>& lengths, uint32_t seed) {
  TestContent c;
  size_t total = 0;
  for (size_t l : lengths) total += l;
  c.bytes = random_bytes(total, seed);
  uint64_t off = 0;
  for (size_t l : lengths) {
    const Hash32 h = chunk_hash(reinterpret_cast<const uint8_t*>(c.bytes.data()) + off, l);
    c.infos.push_back(msg::ChunkInfo{h, l});
    c.slots.push_back(ChunkSlot{h, off, l});
    off += l;
  }
  c.hash_hex = vaeloverlay::hash_hex(chunk_hash(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size()));
  return c;
}

TestContent TestContent::uniform(size_t chunks, size_t chunk_len, uint32_t seed) {
  return with_lengths(std::vector<size_t>(chunks, chunk_len), seed);
}

// A refused message is recorded too, because false asks the engine to wait and does not mean the
// message was lost. With a budget of 3 the fourth send answers false, and four messages are in the
// record.
bool RecordingTransport::send(uint8_t type, std::vector<uint8_t> payload) {
  const bool ok = accept && accept_budget != 0;
  if (ok && accept_budget > 0) --accept_budget;
  last_result = ok;
  sent.push_back(SentMessage{type, payload});
  if (on_send) on_send(type, payload);
  return ok;
}

std::vector<SentMessage> RecordingTransport::take() {
  std::vector<SentMessage> out;
  out.swap(sent);
  return out;
}

std::vector<SentMessage> RecordingTransport::of_type(uint8_t type) const {
  std::vector<SentMessage> out;
  for (const auto& m : sent) {
    if (m.type == type) out.push_back(m);
  }
  return out;
}

std::vector<std::vector<uint64_t>> RecordingTransport::needs() const {
  std::vector<std::vector<uint64_t>> out;
  for (const auto& m : of_type(msg::kChunkNeed))
    out.push_back(decode_chunk_need(m.payload.data(), m.payload.size()).indices);
  return out;
}

std::vector<std::vector<uint64_t>> RecordingTransport::cancels() const {
  std::vector<std::vector<uint64_t>> out;
  for (const auto& m : of_type(msg::kChunkCancel)) {
    out.push_back(decode_chunk_cancel(m.payload.data(), m.payload.size()).indices);
  }
  return out;
}

std::vector<uint64_t> RecordingTransport::data_indices() const {
  std::vector<uint64_t> out;
  for (const auto& m : of_type(msg::kChunkData))
    out.push_back(decode_chunk_data(m.payload.data(), m.payload.size()).index);
  return out;
}

// The message goes out even when the answer is false, so an engine must not send it again. Only a
// link without a peer, as after disconnect, drops it.
bool TestNetwork::Link::send(uint8_t type, std::vector<uint8_t> payload) {
  if (!peer) return false;
  if (type == msg::kChunkData) {
    ++chunk_data_sent;
    if (corrupt_chunk_data && !payload.empty()) payload.back() ^= 0x5a;
  }
  // In synchronous mode the far engine handles the message inside this call, before the budget
  // below is looked at.
  if (net->synchronous) {
    remote->dispatch(peer, type, std::move(payload));
  } else {
    net->queue_.push_back(Pending{peer, type, std::move(payload)});
  }
  if (accept_budget == 0) {
    blocked = true;
    return false;
  }
  if (accept_budget > 0) --accept_budget;
  return true;
}

std::pair<TestNetwork::Link*, TestNetwork::Link*> TestNetwork::connect(Protocol* a, Protocol* b,
                                                                       const std::string& name_a,
                                                                       const std::string& name_b) {
  links_.push_back(std::make_unique<Link>());
  Link* la = links_.back().get();
  links_.push_back(std::make_unique<Link>());
  Link* lb = links_.back().get();
  // la is a's transport towards b; lb is b's transport towards a.
  la->net = lb->net = this;
  la->local = a;
  la->remote = b;
  la->peer = lb;
  la->name_ = name_b;
  lb->local = b;
  lb->remote = a;
  lb->peer = la;
  lb->name_ = name_a;
  // Both links are wired completely before either engine hears of them, so an engine that sends
  // from inside add_transport finds the far end ready.
  a->add_transport(la);
  b->add_transport(lb);
  return {la, lb};
}

void TestNetwork::disconnect(Link* a_side) {
  Link* b_side = a_side->peer;
  // Messages for either end go first; otherwise run would later dispatch them on a transport its
  // engine has already removed.
  queue_.erase(
      std::remove_if(queue_.begin(), queue_.end(), [&](const Pending& p) { return p.to == a_side || p.to == b_side; }),
      queue_.end());
  a_side->peer = nullptr;
  if (b_side) b_side->peer = nullptr;
  a_side->local->remove_transport(a_side);
  if (b_side) b_side->local->remove_transport(b_side);
}

// The flag and the budget are reset before the engine is told, since it may send from inside
// on_drain and would hit the old limit of 0 again. The link is unlimited from then on.
void TestNetwork::drain(Link* l) {
  l->blocked = false;
  l->accept_budget = -1;
  l->local->on_drain(l);
}

size_t TestNetwork::run(size_t max_messages) {
  size_t delivered = 0;
  while (delivered < max_messages) {
    if (queue_.empty()) {
      bool drained = false;
      if (auto_drain) {
        for (auto& l : links_) {
          if (l->blocked) {
            drain(l.get());
            drained = true;
          }
        }
      }
      // The loop ends only when no link was drained and the workers' results put nothing new in
      // the queue.
      if (!drained && queue_.empty()) {
        // Worker results may still be on their way.
        for (auto& l : links_) {
          if (l->local) l->local->drain_workers();
        }
        if (queue_.empty()) break;
      }
      continue;
    }
    // The message is taken off the queue before dispatch, because handling it can append replies
    // to the same queue.
    Pending p = std::move(queue_.front());
    queue_.pop_front();
    p.to->local->dispatch(p.to, p.type, std::move(p.payload));
    ++delivered;
  }
  return delivered;
}

}  // namespace vaeloverlay::test
