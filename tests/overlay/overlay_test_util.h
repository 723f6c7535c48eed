#pragma once

// Shared helpers for the overlay tests: content split into known chunks, and transports that
// record what the engine sends or carry it to a second engine.

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "overlay/download_file.h"
#include "overlay/messages.h"
#include "overlay/protocol.h"
#include "overlay/transport.h"

namespace vaeloverlay::test {

std::string random_bytes(size_t n, uint32_t seed);

// Content cut into chunks of given lengths (not by the chunker), with its hashes.
struct TestContent {
  std::string bytes;
  std::vector<msg::ChunkInfo> infos;
  std::vector<ChunkSlot> slots;
  std::string hash_hex;

  static TestContent with_lengths(const std::vector<size_t>& lengths, uint32_t seed = 1);
  static TestContent uniform(size_t chunks, size_t chunk_len, uint32_t seed = 1);
  const uint8_t* chunk(size_t i) const { return reinterpret_cast<const uint8_t*>(bytes.data()) + slots[i].offset; }
  size_t length(size_t i) const { return static_cast<size_t>(slots[i].length); }
  std::string key() const { return transfer_key(hash_hex); }
};

struct SentMessage {
  uint8_t type = 0;
  std::vector<uint8_t> payload;
};

// Records every message; answers `accept` (optionally only for the first `accept_budget` sends).
class RecordingTransport : public Transport {
 public:
  explicit RecordingTransport(std::string name = "peer", uint32_t hint = 0) : name_(std::move(name)), hint_(hint) {}
  bool send(uint8_t type, std::vector<uint8_t> payload) override;
  std::string name() const override { return name_; }
  uint32_t capacity_hint() const override { return hint_; }

  std::vector<SentMessage> take();
  std::vector<SentMessage> of_type(uint8_t type) const;
  std::vector<std::vector<uint64_t>> needs() const;
  std::vector<std::vector<uint64_t>> cancels() const;
  std::vector<uint64_t> data_indices() const;

  std::vector<SentMessage> sent;
  bool accept = true;
  // Sends left before send answers false; negative is unlimited.
  long accept_budget = -1;
  bool last_result = true;
  // Called after each send is recorded, with last_result already set.
  std::function<void(uint8_t, const std::vector<uint8_t>&)> on_send;

 private:
  std::string name_;
  uint32_t hint_;
};

// Two engines joined by pairs of in-memory transports. Delivery is queued (run() moves
// messages) or synchronous (inside send); a link can hold back after a number of sends and
// drain later, and can corrupt the chunk data it carries.
class TestNetwork {
 public:
  class Link : public Transport {
   public:
    bool send(uint8_t type, std::vector<uint8_t> payload) override;
    std::string name() const override { return name_; }
    uint32_t capacity_hint() const override { return 0; }

    TestNetwork* net = nullptr;
    Protocol* remote = nullptr;  // engine at the other end
    Link* peer = nullptr;        // the other end's transport for us
    Protocol* local = nullptr;
    std::string name_;
    bool corrupt_chunk_data = false;
    long accept_budget = -1;  // sends accepted before back-pressure; negative is unlimited
    bool blocked = false;
    size_t chunk_data_sent = 0;
  };

  // Joins a and b; both engines see their side's transport added.
  std::pair<Link*, Link*> connect(Protocol* a, Protocol* b, const std::string& name_a, const std::string& name_b);
  void disconnect(Link* a_side);
  // Delivers queued messages (and drains blocked links) until nothing moves; answers messages
  // delivered. `tick` advances the engines' clock between rounds when given.
  size_t run(size_t max_messages = 1000000);
  // Lets a blocked link send again and tells its engine.
  void drain(Link* l);

  bool synchronous = false;
  bool auto_drain = true;

 private:
  struct Pending {
    Link* to;  // receiving side's transport
    uint8_t type;
    std::vector<uint8_t> payload;
  };
  std::deque<std::unique_ptr<Link>> links_;
  std::deque<Pending> queue_;
  friend class Link;
};

}  // namespace vaeloverlay::test
