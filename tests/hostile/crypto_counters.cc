/*
 * Counts how often selected libsodium operations are attempted, so that a test can measure the
 * cryptographic work some input causes. Each wrapper adds one to its own counter and then hands
 * the call on unchanged to the real function. The counters are shared by the whole process and
 * only grow, so the cost of one step is the difference between two crypto_counts() results.
 */
#include "hostile/crypto_counters.h"

#include <sodium.h>

namespace corvane::hostile {
namespace {

// Constant-initialized, so the counters are ready before any dynamic initializer can call a
// wrapper. They have internal linkage, yet the wrappers below can name them because they sit in
// the same source file.
std::atomic<uint64_t> g_verifies{0};
std::atomic<uint64_t> g_ed25519_dh{0};
std::atomic<uint64_t> g_x25519_dh{0};
std::atomic<uint64_t> g_aead_opens{0};
std::atomic<uint64_t> g_secretbox_opens{0};
std::atomic<uint64_t> g_stream_pulls{0};

// Relaxed order is enough for a tally: no increment is lost between threads, but a count says
// nothing about other memory those threads wrote.
void bump(std::atomic<uint64_t>& c) { c.fetch_add(1, std::memory_order_relaxed); }

}  // namespace

// The values are passed by position, so their order must match the fields of CryptoCounts. The six
// loads are separate, so calls running on other threads can fall between them; for an exact
// figure, read while no such work is in progress.
CryptoCounts crypto_counts() {
  return CryptoCounts{g_verifies.load(),   g_ed25519_dh.load(),      g_x25519_dh.load(),
                      g_aead_opens.load(), g_secretbox_opens.load(), g_stream_pulls.load()};
}

}  // namespace corvane::hostile

using corvane::hostile::bump;

// The link-time wrappers: every call the libraries make to these functions lands here.
extern "C" {

// Declared but not defined here: with the linker's wrap option for this symbol, the __real_ name
// resolves to libsodium's function and references to the plain name go to __wrap_. Each wrapped
// function needs its own option, and C linkage keeps the names exactly as the linker expects them.
int __real_crypto_sign_verify_detached(const unsigned char* sig, const unsigned char* m, unsigned long long mlen,
                                       const unsigned char* pk);
int __wrap_crypto_sign_verify_detached(const unsigned char* sig, const unsigned char* m, unsigned long long mlen,
                                       const unsigned char* pk) {
  // Counted before the call, so a signature that fails to verify still counts as work done.
  bump(corvane::hostile::g_verifies);
  return __real_crypto_sign_verify_detached(sig, m, mlen, pk);
}

int __real_crypto_scalarmult_ed25519_noclamp(unsigned char* q, const unsigned char* n, const unsigned char* p);
// Counted apart from crypto_scalarmult below, so the two kinds of scalar multiplication can be
// told apart.
int __wrap_crypto_scalarmult_ed25519_noclamp(unsigned char* q, const unsigned char* n, const unsigned char* p) {
  bump(corvane::hostile::g_ed25519_dh);
  return __real_crypto_scalarmult_ed25519_noclamp(q, n, p);
}

int __real_crypto_scalarmult(unsigned char* q, const unsigned char* n, const unsigned char* p);
int __wrap_crypto_scalarmult(unsigned char* q, const unsigned char* n, const unsigned char* p) {
  bump(corvane::hostile::g_x25519_dh);
  return __real_crypto_scalarmult(q, n, p);
}

int __real_crypto_aead_chacha20poly1305_ietf_decrypt(unsigned char* m, unsigned long long* mlen_p, unsigned char* nsec,
                                                     const unsigned char* c, unsigned long long clen,
                                                     const unsigned char* ad, unsigned long long adlen,
                                                     const unsigned char* npub, const unsigned char* k);
int __wrap_crypto_aead_chacha20poly1305_ietf_decrypt(unsigned char* m, unsigned long long* mlen_p, unsigned char* nsec,
                                                     const unsigned char* c, unsigned long long clen,
                                                     const unsigned char* ad, unsigned long long adlen,
                                                     const unsigned char* npub, const unsigned char* k) {
  // Counts attempts, not successes: input that fails authentication adds one too, and the real
  // result code goes back to the caller as it is.
  bump(corvane::hostile::g_aead_opens);
  return __real_crypto_aead_chacha20poly1305_ietf_decrypt(m, mlen_p, nsec, c, clen, ad, adlen, npub, k);
}

int __real_crypto_secretbox_open_easy(unsigned char* m, const unsigned char* c, unsigned long long clen,
                                      const unsigned char* n, const unsigned char* k);
int __wrap_crypto_secretbox_open_easy(unsigned char* m, const unsigned char* c, unsigned long long clen,
                                      const unsigned char* n, const unsigned char* k) {
  bump(corvane::hostile::g_secretbox_opens);
  return __real_crypto_secretbox_open_easy(m, c, clen, n, k);
}

int __real_crypto_secretstream_xchacha20poly1305_pull(crypto_secretstream_xchacha20poly1305_state* state,
                                                      unsigned char* m, unsigned long long* mlen_p,
                                                      unsigned char* tag_p, const unsigned char* c,
                                                      unsigned long long clen, const unsigned char* ad,
                                                      unsigned long long adlen);
// The real pull advances the stream state when it succeeds, so it must run exactly once per call;
// a repeated call here would put the caller's stream out of step.
int __wrap_crypto_secretstream_xchacha20poly1305_pull(crypto_secretstream_xchacha20poly1305_state* state,
                                                      unsigned char* m, unsigned long long* mlen_p,
                                                      unsigned char* tag_p, const unsigned char* c,
                                                      unsigned long long clen, const unsigned char* ad,
                                                      unsigned long long adlen) {
  bump(corvane::hostile::g_stream_pulls);
  return __real_crypto_secretstream_xchacha20poly1305_pull(state, m, mlen_p, tag_p, c, clen, ad, adlen);
}

}  // extern "C"
