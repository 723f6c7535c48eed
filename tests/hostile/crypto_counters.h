#pragma once

// Counts of the expensive crypto operations the libraries ran, for tests that state what a bogus
// packet costs. The test executables wrap the libsodium entry points at link time (see
// CMakeLists.txt); the wrappers count and call the real functions.

#include <atomic>
#include <cstdint>

namespace corvane::hostile {

struct CryptoCounts {
  uint64_t verifies = 0;         // Ed25519 signature checks
  uint64_t ed25519_dh = 0;       // Noise IK Diffie-Hellman operations
  uint64_t x25519_dh = 0;        // Noise XX Diffie-Hellman operations
  uint64_t aead_opens = 0;       // Noise message decryptions
  uint64_t secretbox_opens = 0;  // hole-punch payload openings
  uint64_t stream_pulls = 0;     // secret-stream frame decryptions

  CryptoCounts operator-(const CryptoCounts& o) const {
    return CryptoCounts{verifies - o.verifies,     ed25519_dh - o.ed25519_dh,           x25519_dh - o.x25519_dh,
                        aead_opens - o.aead_opens, secretbox_opens - o.secretbox_opens, stream_pulls - o.stream_pulls};
  }
};

// A snapshot of the counters since the process started.
CryptoCounts crypto_counts();

// The work done between its construction and now.
class CryptoMeter {
 public:
  CryptoMeter() : start_(crypto_counts()) {}
  CryptoCounts spent() const { return crypto_counts() - start_; }
  void restart() { start_ = crypto_counts(); }

 private:
  CryptoCounts start_;
};

}  // namespace corvane::hostile
