/*
 * Closures wait in one queue under one mutex, and both the workers in run() and a thread inside
 * wait_until take them from its front and run them with the lock released, so a task may itself
 * submit more.
 */
#include "overlay/worker_pool.h"

namespace vaeloverlay {

WorkerPool::WorkerPool(unsigned threads) {
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  work_cv_.notify_all();
  for (auto& t : threads_) t.join();
  // Without threads (or after they left) whatever is queued still runs, so no task is lost.
  while (!queue_.empty()) {
    auto task = std::move(queue_.front());
    queue_.pop_front();
    task();
  }
}

void WorkerPool::submit(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    queue_.push_back(std::move(task));
  }
  work_cv_.notify_one();
  // Waiters in wait_until are woken too, since with 0 threads nobody else would take the task.
  done_cv_.notify_all();
}

// Passing through the lock closes the gap between a waiter finding done() false and going to
// sleep; a wake-up sent in that gap would be lost.
void WorkerPool::notify() {
  { std::lock_guard<std::mutex> lock(mu_); }
  done_cv_.notify_all();
}

void WorkerPool::wait_until(const std::function<bool()>& done) {
  std::unique_lock<std::mutex> lock(mu_);
  while (!done()) {
    if (!queue_.empty()) {
      auto task = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      task();
      lock.lock();
      continue;
    }
    done_cv_.wait(lock);
  }
}

void WorkerPool::run() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    work_cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;
    auto task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    task();
    lock.lock();
    done_cv_.notify_all();
  }
}

}  // namespace vaeloverlay
