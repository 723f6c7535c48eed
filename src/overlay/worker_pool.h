#pragma once

// A small bounded pool of worker threads for hashing and disk work. Tasks are plain closures; the
// thread that waits for results helps by running queued tasks itself, so a pool of 0 threads
// still works (everything runs inside wait_until).

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace vaeloverlay {

class WorkerPool {
 public:
  explicit WorkerPool(unsigned threads);
  // Runs every task still queued, then joins the threads.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void submit(std::function<void()> task);
  // Blocks until done() answers true, running queued tasks on this thread meanwhile. done() is
  // evaluated with the pool's lock held; it should read atomics only.
  void wait_until(const std::function<bool()>& done);
  // Wakes wait_until callers; tasks that change what a done() predicate reads call this when
  // they finish (the pool does it after every task on its own).
  void notify();

  unsigned threads() const { return static_cast<unsigned>(threads_.size()); }

 private:
  void run();

  std::mutex mu_;
  std::condition_variable work_cv_;
  std::condition_variable done_cv_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// Counts outstanding tasks of one batch.
class TaskCounter {
 public:
  void add(size_t n = 1) { n_.fetch_add(n, std::memory_order_acq_rel); }
  void done() { n_.fetch_sub(1, std::memory_order_acq_rel); }
  bool idle() const { return n_.load(std::memory_order_acquire) == 0; }

 private:
  std::atomic<size_t> n_{0};
};

}  // namespace vaeloverlay
