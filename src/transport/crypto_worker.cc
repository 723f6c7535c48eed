/*
 * Runs encrypt and decrypt jobs on one background thread. post queues a job, _loop runs it without
 * holding lock_, and take_results collects it. lock_ guards both queues and stopping_; wake_ is
 * set before the thread starts and cleared after the join, so the worker reads it unlocked.
 */
#include "transport/crypto_worker.h"

namespace corvane {

const char* to_string(CryptoJobKind k) {
  switch (k) {
    case CryptoJobKind::kEncrypt:
      return "encrypt";
    case CryptoJobKind::kDecrypt:
      return "decrypt";
  }
  return "unknown";
}

void CryptoWorker::start(Wake wake) {
  if (thread_.joinable()) return;
  wake_ = std::move(wake);
  stopping_ = false;
  thread_ = std::thread(&CryptoWorker::_loop, this);
}

void CryptoWorker::stop() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> g(lock_);
    // Set under the lock so the worker cannot miss it between testing its condition and sleeping.
    stopping_ = true;
  }
  work_ready_.notify_one();
  thread_.join();
  jobs_.clear();
  results_.clear();
  wake_ = nullptr;
}

void CryptoWorker::post(CryptoJob job) {
  {
    std::lock_guard<std::mutex> g(lock_);
    jobs_.push_back(std::move(job));
  }
  work_ready_.notify_one();
}

void CryptoWorker::take_results(std::vector<CryptoJob>* out) {
  std::lock_guard<std::mutex> g(lock_);
  for (CryptoJob& j : results_) out->push_back(std::move(j));
  results_.clear();
}

void CryptoWorker::run(CryptoJob& job) {
  if (job.kind == CryptoJobKind::kEncrypt) {
    job.output = job.stream->encrypt_frame(job.input.data(), job.input.size());
    // A frame carries a length prefix, so even an empty message gives output; empty means failure.
    job.ok = !job.output.empty();
    job.output_len = job.output.size();
  } else {
    // One spare byte keeps the pointer valid for an empty plaintext.
    size_t room = job.input.size() >= SecretStream::kOverhead ? job.input.size() - SecretStream::kOverhead + 1 : 1;
    if (job.output.size() < room) job.output.resize(room);
    job.ok = job.stream->decrypt(job.input.data(), job.input.size(), job.output.data(), &job.output_len) ==
             DecryptResult::kOk;
  }
}

void CryptoWorker::_loop() {
  for (;;) {
    CryptoJob job;
    {
      std::unique_lock<std::mutex> g(lock_);
      work_ready_.wait(g, [this] { return stopping_ || !jobs_.empty(); });
      // Stopping wins over queued jobs.
      if (stopping_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    run(job);
    bool first;
    {
      std::lock_guard<std::mutex> g(lock_);
      first = results_.empty();
      results_.push_back(std::move(job));
    }
    // Three jobs finished before a take_results cause one wake, so the owner must drain
    // everything. Calling it unlocked lets the callback use take_results without deadlock.
    if (first && wake_) wake_();
  }
}

}  // namespace corvane
