// OpenDHT running 100 nodes on loopback in this process: each node bound on 127.0.0.1,
// bootstrapped from the first, then gets of values stored beforehand, timed from the call to its
// done callback.
#include "figures.h"

#ifdef CORVANE_HAVE_OPENDHT

#include <arpa/inet.h>
#include <netinet/in.h>

#include <opendht/dhtrunner.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "report.h"

namespace corvane::bench {
namespace {

// Port 0 leaves the choice to the system; otherwise the port is given in host order.
dht::SockAddr loopback4(in_port_t port) {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &sin.sin_addr);
  return dht::SockAddr(reinterpret_cast<const sockaddr*>(&sin), sizeof sin);
}

// The port stays 0 from the initialiser, so the system picks one for each node.
dht::SockAddr loopback6() {
  sockaddr_in6 sin6{};
  sin6.sin6_family = AF_INET6;
  sin6.sin6_addr = in6addr_loopback;
  return dht::SockAddr(reinterpret_cast<const sockaddr*>(&sin6), sizeof sin6);
}

// Waits until done is set or the deadline passes.
struct Waiter {
  // Guards `done`, which is set on a node's thread and read on the caller's.
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  void set() {
    std::lock_guard<std::mutex> l(m);
    done = true;
    // Notified with the mutex held, so a waiter cannot return, and perhaps destroy this object,
    // while notify_all is still running.
    cv.notify_all();
  }
  bool wait(int ms) {
    std::unique_lock<std::mutex> l(m);
    // The predicate covers spurious wakeups and a set() that came before the wait; at the deadline
    // it returns `done` as it then stands.
    return cv.wait_for(l, std::chrono::milliseconds(ms), [&] { return done; });
  }
};

}  // namespace

// Needs at least two nodes: the first stores the values and the others get them. Lookups run one
// after another, and those that time out or find nothing are left out of the percentiles.
LatencyFigures run_opendht_figures(size_t nodes, size_t lookups) {
  LatencyFigures out;
  std::vector<std::unique_ptr<dht::DhtRunner>> runners;
  for (size_t i = 0; i < nodes; ++i) {
    auto r = std::make_unique<dht::DhtRunner>();
    dht::DhtRunner::Config cfg;
    // Each runner works on its own thread, so the callbacks below arrive there and not on this
    // thread.
    cfg.threaded = true;
    cfg.dht_config.node_config.network = 0x434f5256;  // a private network id
    cfg.dht_config.node_config.max_req_per_sec = -1;  // every node shares 127.0.0.1
    cfg.dht_config.node_config.max_peer_req_per_sec = -1;
    cfg.bind4 = loopback4(0);
    cfg.bind6 = loopback6();
    r->run(cfg, {});
    runners.push_back(std::move(r));
  }
  // The nodes were bound to port 0, so the real port is known only after run.
  const dht::SockAddr first = loopback4(runners[0]->getBoundPort(AF_INET));
  for (size_t i = 1; i < nodes; ++i) runners[i]->bootstrap(first);
  const auto t0 = std::chrono::steady_clock::now();
  // At most 200 rounds of 50 ms, about 10 s, after which the benchmark goes on with whatever is
  // connected. With fewer than nine nodes no runner can have 8 others, so the whole time passes.
  for (int wait = 0; wait < 200; ++wait) {
    size_t connected = 0;
    for (auto& r : runners) connected += r->getNodesStats(AF_INET).good_nodes >= 8;
    if (connected == nodes) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::fprintf(stderr, "bench_dht: opendht %zu nodes up after %.2f s\n", nodes,
               std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());

  constexpr int kKeys = 10;
  std::vector<dht::InfoHash> keys;
  for (int k = 0; k < kKeys; ++k) {
    keys.push_back(dht::InfoHash::get("bench-dht-key-" + std::to_string(k)));
    Waiter w;
    runners[0]->put(keys.back(), dht::Value(std::vector<uint8_t>{1, 2, 3, static_cast<uint8_t>(k)}),
                    [&w](bool) { w.set(); });
    w.wait(10000);
  }
  std::vector<double> ms;
  for (size_t k = 0; k < lookups; ++k) {
    // Goes round the nodes from index 1, skipping the one that did the puts. With 100 nodes, k =
    // 98 uses node 99 and k = 99 starts again at node 1.
    dht::DhtRunner& r = *runners[1 + k % (nodes - 1)];
    // Shared with the callbacks, because a get that misses the 10 s deadline can still call them
    // after this iteration has ended.
    auto w = std::make_shared<Waiter>();
    auto found = std::make_shared<std::atomic<bool>>(false);
    auto end = std::make_shared<std::chrono::steady_clock::time_point>();
    const auto start = std::chrono::steady_clock::now();
    r.get(
        keys[k % kKeys],
        [found](const std::vector<std::shared_ptr<dht::Value>>&) {
          // Returning true lets the get carry on, so the time covers the whole search and not just
          // the first value.
          found->store(true);
          return true;
        },
        [w, end](bool) {
          *end = std::chrono::steady_clock::now();
          // Comes after the write to `end`: the mutex in set and wait makes that write visible to
          // the waiting thread.
          w->set();
        });
    // `end` is read only once the wait has succeeded, since before that the callback may not have
    // written it.
    if (w->wait(10000) && found->load()) {
      ms.push_back(std::chrono::duration<double, std::milli>(*end - start).count());
    }
  }
  // Every node is told to stop before the first join, so the shutdowns can overlap.
  for (auto& r : runners) r->shutdown({}, true);
  for (auto& r : runners) r->join();
  out.ran = true;
  out.lookups = ms.size();
  out.p50_ms = percentile(ms, 50);
  out.p90_ms = percentile(ms, 90);
  std::fprintf(stderr, "bench_dht: opendht: %zu/%zu gets found the value, p50 %.2f ms, p90 %.2f ms\n", out.lookups,
               lookups, out.p50_ms, out.p90_ms);
  return out;
}

}  // namespace corvane::bench

#else

namespace corvane::bench {
// The default result has ran = false, which makes main.cc skip the comparison.
LatencyFigures run_opendht_figures(size_t, size_t) { return {}; }
}  // namespace corvane::bench

#endif
