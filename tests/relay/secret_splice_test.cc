// A relay that tampers with the bytes it forwards cannot get one forged frame past the ends'
// secret streams: each end keeps its SecretStream end to end over the spliced path, and a
// flipped byte or a replayed frame fails to decrypt at the far end and is dropped.
#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>
#include <random>

#include "relay_loopback.h"
#include "secure/secret_stream.h"

namespace corvane::test {
namespace {

// One end's secret stream over its relayed udx stream, with the 3-byte length framing.
class SecureEnd {
 public:
  SecureEnd(RelayLoopback::End& end, const uint8_t send_key[32], const uint8_t receive_key[32], const uint8_t hash[64],
            bool initiator)
      : end_(end), initiator_(initiator) {
    std::memcpy(receive_key_, receive_key, 32);
    std::memcpy(hash_, hash, 64);
    SecretStream::HeaderFrame header;
    EXPECT_TRUE(secret_.init_push(send_key, hash, initiator, &header));
    std::vector<uint8_t> frame = {static_cast<uint8_t>(header.size()), 0, 0};
    frame.insert(frame.end(), header.begin(), header.end());
    end_.stream->write(std::move(frame));
  }

  void send(const std::vector<uint8_t>& plain) {
    std::vector<uint8_t> frame = secret_.encrypt_frame(plain.data(), plain.size());
    ASSERT_FALSE(frame.empty());
    end_.stream->write(std::move(frame));
  }

  // Reads the frames that have arrived in full.
  void poll() {
    const std::vector<uint8_t>& in = end_.received;
    while (in.size() - used_ >= 3) {
      const size_t len = in[used_] | (in[used_ + 1] << 8) | (in[used_ + 2] << 16);
      if (in.size() - used_ - 3 < len) break;
      const uint8_t* body = in.data() + used_ + 3;
      used_ += 3 + len;
      if (!secret_.pull_ready()) {
        EXPECT_EQ(secret_.accept_header(body, len, receive_key_, hash_, initiator_), HeaderResult::kAccepted);
        continue;
      }
      std::vector<uint8_t> plain;
      if (secret_.decrypt(body, len, &plain) == DecryptResult::kOk) {
        accepted.push_back(std::move(plain));
      } else {
        ++failed;
      }
    }
  }

  bool ready() const { return secret_.ready(); }
  std::vector<std::vector<uint8_t>> accepted;
  int failed = 0;

 private:
  RelayLoopback::End& end_;
  bool initiator_;
  uint8_t receive_key_[32];
  uint8_t hash_[64];
  SecretStream secret_;
  size_t used_ = 0;
};

constexpr size_t kPlain = 1000;
constexpr size_t kHeaderFrame = 3 + SecretStream::kHeaderFrameSize;
constexpr size_t kFrame = 3 + kPlain + SecretStream::kOverhead;
constexpr int kFrames = 20;

size_t frame_start(int i) { return kHeaderFrame + static_cast<size_t>(i) * kFrame; }

TEST(RelayTampering, FlippedOrReplayedBytesNeverDecrypt) {
  struct Case {
    const char* name;
    int target;  // the first frame the relay spoils
    int replay;  // frame whose bytes it puts in the target's place; -1 flips one byte instead
  } cases[] = {{"one flipped byte", 5, -1}, {"a replayed earlier frame", 7, 3}, {"the first frame", 0, -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RelayLoopback net;
    std::vector<uint8_t> replayed(kFrame);
    size_t offset = 0;  // of the next byte from a
    int a_side = -1;    // which end of the splice is a's
    net.service().set_tamper_for_test([&](int from, uint8_t* data, size_t len) {
      if (from != a_side) return;
      for (size_t i = 0; i < len; ++i, ++offset) {
        const size_t at = offset;
        if (c.replay >= 0 && at >= frame_start(c.replay) && at < frame_start(c.replay) + kFrame) {
          replayed[at - frame_start(c.replay)] = data[i];
        }
        if (at < frame_start(c.target) || at >= frame_start(c.target) + kFrame) continue;
        if (c.replay >= 0) data[i] = replayed[at - frame_start(c.target)];
        if (c.replay < 0 && at == frame_start(c.target) + 3 + 100) data[i] ^= 0x01;  // inside the ciphertext
      }
    });
    auto* a = net.add_end();
    auto* b = net.add_end();
    ASSERT_TRUE(net.pair(*a, *b));
    ASSERT_EQ(net.service().splice_count(), 1);
    a_side = net.service().splice(0)->end(0).address == a->address ? 0 : 1;
    uint8_t ab[32], ba[32], hash[64];
    randombytes_buf(ab, sizeof ab);
    randombytes_buf(ba, sizeof ba);
    randombytes_buf(hash, sizeof hash);
    SecureEnd sa(*a, ab, ba, hash, true);
    SecureEnd sb(*b, ba, ab, hash, false);
    ASSERT_TRUE(net.run_until([&] {
      sa.poll();
      sb.poll();
      return sa.ready() && sb.ready();
    }));
    std::vector<std::vector<uint8_t>> sent;
    std::mt19937 rng(42);
    for (int i = 0; i < kFrames; ++i) {
      sent.emplace_back(kPlain);
      for (auto& x : sent.back()) x = static_cast<uint8_t>(rng());
      sa.send(sent.back());
    }
    sb.send(sent[0]);  // the other way is untouched
    ASSERT_TRUE(net.run_until([&] {
      sa.poll();
      sb.poll();
      return static_cast<int>(sb.accepted.size()) + sb.failed == kFrames && sa.accepted.size() == 1;
    }));
    // Everything before the spoiled frame arrives intact; nothing from it on is accepted (the pull
    // state waits for the frame that never comes right).
    ASSERT_EQ(static_cast<int>(sb.accepted.size()), c.target);
    for (int i = 0; i < c.target; ++i) EXPECT_EQ(sb.accepted[static_cast<size_t>(i)], sent[static_cast<size_t>(i)]);
    EXPECT_EQ(sb.failed, kFrames - c.target);
    EXPECT_EQ(sa.accepted[0], sent[0]);
  }
}

}  // namespace
}  // namespace corvane::test
