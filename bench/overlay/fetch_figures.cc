// Fetches over real encrypted connections on loopback, through the library's own classes in the
// engine model: this process runs the fetching VaelOverlay on a CorvaneMultiplayerPeer that
// listens (create_server_with_keypair); a second process (this program with --holders) runs 1 or
// 3 holding nodes, each on its own peer connected with create_client_with_key. The fetcher's CPU
// time is measured alone, since the holders live in the other process. The same file then goes
// to libtorrent from 1 and 3 seeders.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "engine/register_types.h"
#include "figures.h"
#include "godot/host/engine.h"
#include "godot/host/signal_recorder.h"
#include "overlay/hashing.h"

namespace vaeloverlay::bench {

using godot::String;
using godot::Variant;
using godot::host::Engine;
using godot::host::Handle;

namespace {

// Bounds on every wait, so a broken run ends by itself.
constexpr auto kConnectLimit = std::chrono::seconds(20);
constexpr auto kFetchLimit = std::chrono::seconds(120);
constexpr auto kFrame = std::chrono::milliseconds(2);
constexpr int kRounds = 2;

std::string hex_of(const godot::PackedByteArray& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (int64_t i = 0; i < bytes.size(); ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

godot::PackedByteArray bytes_of(const std::string& hex) {
  godot::PackedByteArray out;
  out.resize(int64_t(hex.size() / 2));
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out[int64_t(i / 2)] = uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

template <typename Pred>
bool frames_until(Engine& engine, Pred pred, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    engine.process_frame();
    std::this_thread::sleep_for(kFrame);
  }
  return true;
}

// The holders' side: N nodes serving `file`, until the parent closes our standard input.
int run_holders(int count, int port, const std::string& server_key, const std::string& file, const std::string& hash,
                const std::string& dir) {
  Engine engine;
  if (engine.load_entry(&corvane_peer_library_init) != godot::OK) return 1;
  std::vector<Handle> nodes, peers;
  for (int i = 0; i < count; ++i) {
    const std::string storage = dir + "/holder" + std::to_string(i);
    std::filesystem::create_directories(storage);
    // The first holder chunks the file; the others start from a copy of its index.
    if (i > 0) std::filesystem::copy_file(dir + "/holder0/overlay-index.log", storage + "/overlay-index.log");
    nodes.push_back(engine.instantiate("VaelOverlay"));
    if (!bool(nodes.back().call("open", String(storage)))) return 1;
    nodes.back().call("serve", String(hash), String(file));
  }
  for (int i = 0; i < count; ++i) {
    peers.push_back(engine.instantiate("CorvaneMultiplayerPeer"));
    nodes[size_t(i)].call("attach", peers.back().variant());
    peers.back().call("create_client_with_key", String("127.0.0.1"), port, bytes_of(server_key));
  }
  std::fprintf(stdout, "ready\n");
  std::fflush(stdout);
  // Frames until the parent is done with us (it closes the pipe), bounded.
  const auto end = std::chrono::steady_clock::now() + kFetchLimit + kConnectLimit;
  while (std::chrono::steady_clock::now() < end) {
    fd_set in;
    FD_ZERO(&in);
    FD_SET(0, &in);
    timeval tv{0, 2000};
    if (select(1, &in, nullptr, nullptr, &tv) > 0) break;
    engine.process_frame();
  }
  for (Handle& n : nodes) n.free();
  return 0;
}

struct HolderProcess {
  pid_t pid = -1;
  int to_child = -1;
  FILE* from_child = nullptr;

  bool start(const std::vector<std::string>& args) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return false;
    // Made before the fork: the child of a threaded process may only exec.
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid = fork();
    if (pid == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      for (int fd : {in[0], in[1], out[0], out[1]}) close(fd);
      execv("/proc/self/exe", argv.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_child = in[1];
    from_child = fdopen(out[0], "r");
    char line[64] = {};
    return pid > 0 && from_child && std::fgets(line, sizeof line, from_child) && std::string(line) == "ready\n";
  }
  ~HolderProcess() {
    if (to_child >= 0) close(to_child);
    if (from_child) std::fclose(from_child);
    if (pid > 0) {
      int st = 0;
      for (int i = 0; i < 500 && waitpid(pid, &st, WNOHANG) == 0; ++i) usleep(10000);
      if (waitpid(pid, &st, WNOHANG) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &st, 0);
      }
    }
  }
};

struct FetchResult {
  double mb_per_s = 0;
  double cpu_s = 0;
};

FetchResult fetch_from(int holders, const std::string& dir, const std::string& source, const std::string& hash,
                       size_t bytes) {
  FetchResult result;
  Engine engine;
  if (engine.load_entry(&corvane_peer_library_init) != godot::OK) return result;
  Handle peer = engine.instantiate("CorvaneMultiplayerPeer");
  const godot::Dictionary kp = peer.call("generate_keypair");
  if (int64_t(peer.call("create_server_with_keypair", 0, kp["public_key"], kp["secret_key"])) != 0) return result;
  const int port = int(int64_t(godot::Dictionary(peer.call("get_stats"))["bound_port"]));
  const std::string storage = dir + "/fetcher";
  std::filesystem::remove_all(storage);
  std::filesystem::create_directories(storage);
  Handle node = engine.instantiate("VaelOverlay");
  node.call("open", String(storage));
  node.call("attach", peer.variant());
  {
    HolderProcess holder_process;
    if (!holder_process.start({"bench_overlay", "--holders", std::to_string(holders), std::to_string(port),
                               hex_of(godot::PackedByteArray(kp["public_key"])), source, hash, dir + "/holders"})) {
      std::fprintf(stderr, "holders did not start\n");
      node.free();
      return result;
    }
    if (!frames_until(
            engine, [&] { return int64_t(node.call("peer_count")) == holders; }, kConnectLimit)) {
      std::fprintf(stderr, "holders did not connect\n");
      node.free();
      return result;
    }
    godot::host::SignalRecorder fetched(node, "content_fetched");
    godot::host::SignalRecorder failed(node, "content_failed");
    const std::string dest = storage + "/fetched.bin";
    const double cpu0 = cpu_seconds();
    const double t0 = now_seconds();
    node.call("fetch", String(hash), String(dest));
    frames_until(
        engine, [&] { return fetched.count() + failed.count() > 0; }, kFetchLimit);
    const double secs = now_seconds() - t0;
    result.cpu_s = cpu_seconds() - cpu0;
    if (fetched.count() == 1 && content_hash_of(dest) == hash) {
      result.mb_per_s = double(bytes) / 1e6 / secs;
    } else {
      std::fprintf(stderr, "fetch from %d holder(s) failed: %s\n", holders,
                   failed.count() ? String(failed[0][1]).utf8().get_data() : "no result in time");
    }
  }
  node.free();
  std::filesystem::remove_all(storage);
  std::filesystem::remove_all(dir + "/holders");
  sync();
  return result;
}

// The better of kRounds fetches (the machine is shared; the best run is the least disturbed one).
FetchResult best_fetch(int holders, const std::string& dir, const std::string& source, const std::string& hash,
                       size_t bytes) {
  FetchResult best;
  for (int round = 0; round < kRounds; ++round) {
    const FetchResult r = fetch_from(holders, dir, source, hash, bytes);
    if (r.mb_per_s > best.mb_per_s) best = r;
  }
  return best;
}

}  // namespace

int holders_main(int argc, char** argv) {
  if (argc != 8) return 2;
  return run_holders(std::atoi(argv[2]), std::atoi(argv[3]), argv[4], argv[5], argv[6], argv[7]);
}

void fetch_figures(Report& report, const std::string& dir, size_t file_bytes, bool with_bittorrent) {
  const std::string source = dir + "/fetch-source.bin";
  if (!write_random_file(source, file_bytes)) return;
  sync();  // no write-back of the source may fall into a timed fetch
  const std::string hash = content_hash_of(source);
  std::fprintf(stderr, "fetching %zu MiB over encrypted loopback connections\n", file_bytes >> 20);
  const FetchResult one = best_fetch(1, dir, source, hash, file_bytes);
  if (one.mb_per_s > 0) {
    report.figure("fetch_throughput", one.mb_per_s, "MB/s", "ours_1_holder");
    report.figure("fetch_cpu", one.cpu_s, "s", "ours_1_holder");
  }
  const FetchResult three = best_fetch(3, dir, source, hash, file_bytes);
  if (three.mb_per_s > 0) report.figure("fetch_throughput", three.mb_per_s, "MB/s", "ours_3_holders");
  if (with_bittorrent) bittorrent_figures(report, dir, source, file_bytes, kRounds);
  report.ratio("fetch_throughput", "ours_3_holders", "ours_1_holder");
  report.ratio("fetch_throughput", "ours_1_holder", "bittorrent_1_seeder");
  report.ratio("fetch_throughput", "ours_3_holders", "bittorrent_3_seeders");
  std::filesystem::remove(source);
}

}  // namespace vaeloverlay::bench
