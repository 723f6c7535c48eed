// Garbage where handshakes and secret-stream frames are expected. Each bogus Noise message fails
// with at most the one Diffie-Hellman or decryption that shows it is bogus and leaves nothing
// behind; bogus, replayed, cut and altered frames on a live secret stream are dropped with one
// decryption attempt each while the real frames between them all decrypt, in order.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>

#include "dht/dht_commands.h"
#include "hostile/crypto_counters.h"
#include "hostile/sim_attackers.h"
#include "secure/noise_handshake.h"
#include "secure/noise_ik.h"
#include "secure/secret_stream.h"

namespace corvane::hostile {
namespace {

TEST(HostileSecure, GarbageXXMessagesCostAtMostOneStepEach) {
  std::mt19937_64 rng(3);
  const X25519KeyPair server_keys = NoiseHandshake::generate_keypair();
  const X25519KeyPair client_keys = NoiseHandshake::generate_keypair();
  struct Case {
    const char* name;
    size_t min_len, max_len;
    bool as_third;  // the garbage is the client's third message, after a real opening
  } cases[] = {{"short opening", 0, 31, false}, {"third message", 0, 400, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint64_t dh = 0, opens = 0;
    constexpr int kMessages = 2000;
    for (int i = 0; i < kMessages; ++i) {
      NoiseHandshake responder;
      responder.init(false, server_keys);
      if (c.as_third) {
        NoiseHandshake client;
        client.init(true, client_keys);
        responder.read_message(client.write_message());
        ASSERT_FALSE(responder.write_message().empty());
      }
      const std::vector<uint8_t> junk = random_bytes(rng, c.min_len + rng() % (c.max_len - c.min_len + 1));
      CryptoMeter meter;
      EXPECT_TRUE(responder.read_message(junk).empty());
      EXPECT_FALSE(responder.complete());
      dh += meter.spent().x25519_dh;
      opens += meter.spent().aead_opens;
    }
    EXPECT_LE(dh, uint64_t(kMessages)) << "at most one Diffie-Hellman per bogus message";
    EXPECT_LE(opens, uint64_t(kMessages)) << "at most one decryption per bogus message";
    std::fprintf(stderr, "[hostile] noise XX, %s: %d bogus messages, %llu DH, %llu decryptions\n", c.name, kMessages,
                 (unsigned long long)dh, (unsigned long long)opens);
  }
  // A real handshake still completes after all that.
  NoiseHandshake client, responder;
  client.init(true, client_keys);
  responder.init(false, server_keys);
  responder.read_message(client.write_message());
  client.read_message(responder.write_message());
  responder.read_message(client.write_message());
  EXPECT_TRUE(client.complete() && responder.complete());
}

TEST(HostileSecure, GarbageIKOpeningsCostAtMostOneDiffieHellmanEach) {
  std::mt19937_64 rng(4);
  const Ed25519KeyPair server = NoiseIK::generate_keypair();
  const Key32 ns = DhtNamespaces::derive().peer_handshake;
  uint64_t dh = 0;
  constexpr int kMessages = 1000;
  for (int i = 0; i < kMessages; ++i) {
    NoiseIK responder;
    responder.init(false, server, ns.data());
    const std::vector<uint8_t> junk = random_bytes(rng, rng() % 300);
    CryptoMeter meter;
    EXPECT_TRUE(responder.read_message(junk).empty());
    dh += meter.spent().ed25519_dh;
  }
  EXPECT_LE(dh, uint64_t(kMessages));
}

// Two ends of one connection with the keys a handshake would have given them.
struct StreamPair {
  SecretStream a, b;
  StreamPair() {
    uint8_t a_send[32], b_send[32], hash[64];
    randombytes_buf(a_send, sizeof a_send);
    randombytes_buf(b_send, sizeof b_send);
    randombytes_buf(hash, sizeof hash);
    SecretStream::HeaderFrame ha, hb;
    a.init_push(a_send, hash, true, &ha);
    b.init_push(b_send, hash, false, &hb);
    EXPECT_EQ(a.accept_header(hb.data(), hb.size(), b_send, hash, true), HeaderResult::kAccepted);
    EXPECT_EQ(b.accept_header(ha.data(), ha.size(), a_send, hash, false), HeaderResult::kAccepted);
  }
};

TEST(HostileSecure, BogusFramesOnALiveSecretStreamAreDroppedAndTheRealOnesGoThrough) {
  StreamPair p;
  std::mt19937_64 rng(5);
  std::vector<std::vector<uint8_t>> sent_frames;  // ciphertext bodies already delivered
  uint64_t bogus = 0, pulls_on_bogus = 0;
  constexpr int kFrames = 2000;
  std::vector<uint8_t> plain, out;
  for (int n = 0; n < kFrames; ++n) {
    plain = random_bytes(rng, 1 + rng() % 1500);
    plain[0] = uint8_t(n);
    std::vector<uint8_t> body(SecretStream::encrypted_size(plain.size()));
    ASSERT_TRUE(p.a.encrypt(plain.data(), plain.size(), body.data()));
    // Before each real frame, a few bogus ones of every kind.
    for (int k = 0; k < 4; ++k, ++bogus) {
      std::vector<uint8_t> junk;
      switch (rng() % 4) {
        case 0:
          junk = random_bytes(rng, rng() % 2000);
          break;
        case 1:  // a frame that already went through
          junk = sent_frames.empty() ? random_bytes(rng, 40) : sent_frames[rng() % sent_frames.size()];
          break;
        case 2:  // the next real frame, cut
          junk.assign(body.begin(), body.begin() + long(rng() % body.size()));
          break;
        default:  // the next real frame with one bit changed
          junk = body;
          junk[rng() % junk.size()] ^= uint8_t(1u << (rng() % 8));
          break;
      }
      CryptoMeter meter;
      EXPECT_NE(p.b.decrypt(junk.data(), junk.size(), &out), DecryptResult::kOk);
      pulls_on_bogus += meter.spent().stream_pulls;
    }
    ASSERT_EQ(p.b.decrypt(body.data(), body.size(), &out), DecryptResult::kOk) << "frame " << n;
    ASSERT_EQ(out, plain) << "frame " << n;
    sent_frames.push_back(std::move(body));
  }
  EXPECT_LE(pulls_on_bogus, bogus);
  std::fprintf(stderr,
               "[hostile] secret stream: %d real frames through %llu bogus ones (%llu decryption attempts on them)\n",
               kFrames, (unsigned long long)bogus, (unsigned long long)pulls_on_bogus);
}

}  // namespace
}  // namespace corvane::hostile
