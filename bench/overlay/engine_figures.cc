// Engine-to-engine fetches in memory, on one thread: what the fetch engine and the serving side
// cost per byte with verification inline and with it on worker threads. No network is involved;
// the figures over real connections come with the node.

#include <sodium.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "figures.h"
#include "overlay/hashing.h"
#include "overlay/protocol.h"

namespace vaeloverlay::bench {

namespace {

struct Delivery {
  Protocol* to;
  Transport* from;
  uint8_t type;
  std::vector<uint8_t> payload;
};

// A queued in-memory channel end: what it sends arrives at `remote` as coming from `peer`.
class MemLink : public Transport {
 public:
  MemLink(std::deque<Delivery>* queue, Protocol* remote, std::string name)
      : queue_(queue), remote_(remote), name_(std::move(name)) {}
  bool send(uint8_t type, std::vector<uint8_t> payload) override {
    queue_->push_back(Delivery{remote_, peer, type, std::move(payload)});
    return true;
  }
  std::string name() const override { return name_; }
  uint32_t capacity_hint() const override { return 0; }
  Transport* peer = nullptr;

 private:
  std::deque<Delivery>* queue_;
  Protocol* remote_;
  std::string name_;
};

// Fetches the file from `holders` serving engines; answers MB/s, or 0 on failure.
double fetch_once(const std::string& dir, const std::string& source, const std::string& hash, size_t bytes, int holders,
                  unsigned workers) {
  ContentIndex shared;  // the holders share one index so the file is chunked once
  if (!shared.load(dir + "/holders.log")) return 0;
  ContentIndex mine;
  if (!mine.load(dir + "/fetcher.log")) return 0;
  ProtocolSettings fs;
  fs.worker_threads = workers;
  Protocol fetcher(&mine, fs);
  bool done = false, ok = false;
  fetcher.on_fetched = [&](const std::string&, const std::string&) { done = ok = true; };
  fetcher.on_failed = [&](const std::string&, const std::string& why) {
    std::fprintf(stderr, "engine fetch failed: %s\n", why.c_str());
    done = true;
  };
  // Like the node: a worker result wakes the engine's thread, which then polls.
  std::mutex mu;
  std::condition_variable cv;
  bool woken = false;
  fetcher.on_worker_result = [&] {
    std::lock_guard<std::mutex> lock(mu);
    woken = true;
    cv.notify_one();
  };
  std::deque<Delivery> queue;
  std::vector<std::unique_ptr<Protocol>> servers;
  std::vector<std::unique_ptr<MemLink>> links;
  for (int i = 0; i < holders; ++i) {
    servers.push_back(std::make_unique<Protocol>(&shared));
    servers.back()->serve(hash, source);
    links.push_back(std::make_unique<MemLink>(&queue, servers.back().get(), "to-holder"));
    links.push_back(std::make_unique<MemLink>(&queue, &fetcher, "to-fetcher"));
    MemLink* up = links[links.size() - 2].get();
    MemLink* down = links.back().get();
    up->peer = down;
    down->peer = up;
    fetcher.add_transport(up);
    servers.back()->add_transport(down);
  }
  const std::string dest = dir + "/fetched.bin";
  const double start = now_seconds();
  fetcher.fetch(hash, dest);
  while (!done) {
    if (queue.empty()) {
      {
        std::unique_lock<std::mutex> lock(mu);
        if (!cv.wait_for(lock, std::chrono::seconds(5), [&] { return woken; })) break;
        woken = false;
      }
      fetcher.poll_workers();
      continue;
    }
    Delivery d = std::move(queue.front());
    queue.pop_front();
    d.to->dispatch(d.from, d.type, std::move(d.payload));
  }
  const double secs = now_seconds() - start;
  std::filesystem::remove(dest);
  return ok ? static_cast<double>(bytes) / 1e6 / secs : 0;
}

}  // namespace

void engine_figures(Report& report, const std::string& dir, size_t file_bytes) {
  const std::string source = dir + "/engine-source.bin";
  if (!write_random_file(source, file_bytes)) return;
  const std::string hash = content_hash_of(source);
  std::fprintf(stderr, "engine fetch of %zu MiB in memory\n", file_bytes >> 20);
  struct Run {
    const char* peer;
    int holders;
    unsigned workers;
  };
  for (const Run& r : {Run{"inline_1_holder", 1, 0}, Run{"workers_1_holder", 1, 3}, Run{"workers_3_holders", 3, 3}}) {
    double best = 0;
    for (int round = 0; round < 2; ++round)
      best = std::max(best, fetch_once(dir, source, hash, file_bytes, r.holders, r.workers));
    report.figure("engine_fetch_throughput", best, "MB/s", r.peer);
  }
  report.ratio("engine_fetch_throughput", "workers_1_holder", "inline_1_holder");
  std::filesystem::remove(source);
}

}  // namespace vaeloverlay::bench
