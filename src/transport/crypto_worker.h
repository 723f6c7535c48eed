#pragma once

// CryptoWorker: the secret-stream work of large frames, off the network thread, so that the
// encryption of one frame and the stream's sending of the previous one run side by side. A
// transport starts one when its first encrypted peer becomes ready. Jobs run one at a time in the
// order they were posted and their results come back in that order, so a peer whose frames go
// through the worker keeps their order; a peer with a job in flight sends every later frame of
// that direction through the worker as well.
//
// A job holds its own reference to the SecretStream it works on, so a peer that goes away while
// its job runs frees nothing under the worker; the owner drops results for peers that are gone.
// Only one direction of a stream is ever used by the worker and the network thread at once:
// push and pull states are separate.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "secure/secret_stream.h"

namespace corvane {

enum class CryptoJobKind { kEncrypt, kDecrypt };
const char* to_string(CryptoJobKind k);

struct CryptoJob {
  CryptoJobKind kind = CryptoJobKind::kEncrypt;
  int32_t peer_id = 0;
  uint64_t peer_token = 0;  // which record of that peer id posted it
  std::shared_ptr<SecretStream> stream;
  std::vector<uint8_t> input;  // a message to encrypt, or a frame body to decrypt
  // Encrypt: the whole frame (length prefix and ciphertext), one allocation that goes to the
  // stream. Decrypt: the plaintext in the first output_len bytes of a buffer that may be larger
  // (a recycled one is only grown, never cleared).
  std::vector<uint8_t> output;
  size_t output_len = 0;
  bool ok = false;
};

class CryptoWorker {
 public:
  // Called on the worker thread when results wait and none waited before.
  using Wake = std::function<void()>;

  CryptoWorker() = default;
  ~CryptoWorker() { stop(); }
  CryptoWorker(const CryptoWorker&) = delete;
  CryptoWorker& operator=(const CryptoWorker&) = delete;

  void start(Wake wake);
  // Joins the thread; jobs not run yet and results not taken are dropped.
  void stop();
  bool running() const { return thread_.joinable(); }

  void post(CryptoJob job);
  // Appends the finished jobs to *out, oldest first.
  void take_results(std::vector<CryptoJob>* out);

  static void run(CryptoJob& job);

 private:
  void _loop();

  Wake wake_;
  std::mutex lock_;
  std::condition_variable work_ready_;
  std::deque<CryptoJob> jobs_;
  std::vector<CryptoJob> results_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace corvane
