// Figures of the secure primitives on one core: the raw libsodium secretstream rate, our
// SecretStream on the same messages, and handshakes per second for both Noise patterns.
#include <sodium.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "figures.h"
#include "secure/noise_handshake.h"
#include "secure/noise_ik.h"
#include "secure/secret_stream.h"

namespace corvane::bench {
namespace {

constexpr size_t kMessageSize = 1 << 20;
constexpr int kRounds = 5;
constexpr double kSecondsPerRound = 0.4;
constexpr double kMiB = 1024.0 * 1024.0;

// Ends the whole process, so a primitive that fails midway never gets a rate reported for it.
void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "bench_secure: %s failed\n", what);
  std::exit(1);
}

}  // namespace

void figure_libsodium_bulk(Report& report) {
  uint8_t key[crypto_secretstream_xchacha20poly1305_KEYBYTES];
  uint8_t header[crypto_secretstream_xchacha20poly1305_HEADERBYTES];
  crypto_secretstream_xchacha20poly1305_keygen(key);
  crypto_secretstream_xchacha20poly1305_state push, pull;
  // init_push writes the header that init_pull then reads, so the order matters. Both states
  // advance with every message: each ciphertext must be pulled once, in the order it was pushed,
  // and the two states carry on across all calls of the step below.
  crypto_secretstream_xchacha20poly1305_init_push(&push, header, key);
  crypto_secretstream_xchacha20poly1305_init_pull(&pull, header, key);
  // The ciphertext is longer than the message by ABYTES, the room for the encrypted tag and the
  // authenticator.
  std::vector<uint8_t> plain(kMessageSize, 0x5A), cipher(kMessageSize + crypto_secretstream_xchacha20poly1305_ABYTES),
      back(kMessageSize);
  // One step seals a message and opens it again, so the rate covers both operations, not
  // encryption alone.
  const double rate = best_rate(kRounds, kSecondsPerRound, kMessageSize / kMiB, [&] {
    crypto_secretstream_xchacha20poly1305_push(&push, cipher.data(), nullptr, plain.data(), plain.size(), nullptr, 0,
                                               0);
    const int r = crypto_secretstream_xchacha20poly1305_pull(&pull, back.data(), nullptr, nullptr, cipher.data(),
                                                             cipher.size(), nullptr, 0);
    check(r == 0, "libsodium pull");
  });
  report.figure("bulk_throughput", rate, "MB/s", "libsodium");
  // sodium_memzero is used because a compiler may drop a plain memset on an array that is about to
  // go out of scope.
  sodium_memzero(key, sizeof key);
}

void figure_ours_primitive_bulk(Report& report) {
  uint8_t k1[32], k2[32], hash[64];
  randombytes_buf(k1, sizeof k1);
  randombytes_buf(k2, sizeof k2);
  randombytes_buf(hash, sizeof hash);
  SecretStream a, b;
  SecretStream::HeaderFrame ha{}, hb{};
  // Each direction has its own key: k1 from a to b, k2 from b to a. The headers are exchanged
  // crosswise, each accepted with the sender's key, while the flag stays with the side: true for a
  // and false for b in both calls. Only the direction from a to b is measured.
  a.init_push(k1, hash, true, &ha);
  b.init_push(k2, hash, false, &hb);
  check(a.accept_header(hb.data(), hb.size(), k2, hash, true) == HeaderResult::kAccepted, "header");
  check(b.accept_header(ha.data(), ha.size(), k1, hash, false) == HeaderResult::kAccepted, "header");
  std::vector<uint8_t> plain(kMessageSize, 0x5A), back;
  const double rate = best_rate(kRounds, kSecondsPerRound, kMessageSize / kMiB, [&] {
    // One allocation per outgoing frame, as the transport sends it.
    const std::vector<uint8_t> frame = a.encrypt_frame(plain.data(), plain.size());
    // decrypt takes the frame without its length prefix, so pointer and size both move by the
    // prefix size. The output vector is kept across calls.
    const DecryptResult r = b.decrypt(frame.data() + SecretStream::kLengthPrefixSize,
                                      frame.size() - SecretStream::kLengthPrefixSize, &back);
    check(r == DecryptResult::kOk, "SecretStream decrypt");
  });
  report.figure("bulk_throughput", rate, "MB/s", "ours_primitive");
  report.ratio("bulk_throughput", "ours_primitive", "libsodium");
}

void figure_xx_handshakes(Report& report) {
  // The static keys are made once outside the step, so their generation does not count towards the
  // handshake rate.
  const X25519KeyPair client_keys = NoiseHandshake::generate_keypair();
  const X25519KeyPair server_keys = NoiseHandshake::generate_keypair();
  const double rate = best_rate(kRounds, kSecondsPerRound, 1, [&] {
    NoiseHandshake c, s;
    c.init(true, client_keys, server_keys.public_key);
    s.init(false, server_keys);
    // XX takes three messages, and each must be read before the other side writes the next. The
    // results of the reads are not looked at here; the check on complete() decides.
    s.read_message(c.write_message());
    c.read_message(s.write_message());
    s.read_message(c.write_message());
    check(c.complete() && s.complete(), "XX handshake");
  });
  report.figure("handshakes_per_s", rate, "handshakes/s", "xx");
}

void figure_ik_handshakes(Report& report) {
  const Ed25519KeyPair client_keys = NoiseIK::generate_keypair();
  const Ed25519KeyPair server_keys = NoiseIK::generate_keypair();
  // Both sides must get the same prologue, because Noise mixes it into the handshake hash and a
  // difference would make authentication fail.
  const uint8_t prologue[32] = {};
  const std::vector<uint8_t> payload(40, 1);  // about the size of a handshake payload
  const double rate = best_rate(kRounds, kSecondsPerRound, 1, [&] {
    NoiseIK c, s;
    // In IK the initiator knows the responder's static key beforehand, which is why two messages
    // are enough here against three for XX.
    c.init(true, client_keys, prologue, server_keys.public_key);
    s.init(false, server_keys, prologue);
    s.read_message(c.write_message(payload));
    c.read_message(s.write_message(payload));
    check(c.complete() && s.complete(), "IK handshake");
  });
  // The figure shares its name with the XX one; the peer field keeps the two apart.
  report.figure("handshakes_per_s", rate, "handshakes/s", "ik");
}

}  // namespace corvane::bench
