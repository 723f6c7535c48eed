/*
 * Runs a server and its clients in one process, driven from a single loop, and checks what arrives
 * against what was put. run_soak() hands the options to a Run, whose go() starts the peers, waits
 * until all are connected and then runs frames at a fixed pace. In a frame every player is polled
 * before any puts its next packet. put() raises the expected counts and check() the received ones
 * in one shared SoakResult, so the reliable pair must agree once the final drain is over. Each
 * payload describes itself, so check() needs no record of what was sent.
 */
#include "soak/soak_run.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "engine/corvane_multiplayer_peer.h"

namespace corvane::soak {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int32_t kReliableChannel = 1;
constexpr int32_t kUnreliableChannel = 2;
// Sender id, sequence number, and the channel it was put on: encrypted peers carry every packet
// on the multiplexer's engine channel, which reports channel 0.
constexpr size_t kHeaderBytes = 13;

// Each byte depends on sender, sequence number and position, so shifted or mixed-up contents show.
// Sender 1, sequence 2, index 13 gives 31 + 14 + 13 = 58.
uint8_t filler(int32_t sender, uint64_t seq, size_t i) { return uint8_t(uint32_t(sender) * 31u + seq * 7 + i); }

// Layout: sender in bytes 0 to 3, sequence number in 4 to 11, channel in 12, filler from 13 on.
// Integers stay in host byte order, since both ends are this process. A size under 13 is raised to
// 13, and check() applies the same minimum.
std::vector<uint8_t> make_payload(int32_t sender, uint64_t seq, int32_t channel, size_t size) {
  std::vector<uint8_t> p(std::max(size, kHeaderBytes));
  std::memcpy(p.data(), &sender, 4);
  std::memcpy(p.data() + 4, &seq, 8);
  p[12] = uint8_t(channel);
  for (size_t i = kHeaderBytes; i < p.size(); i++) p[i] = filler(sender, seq, i);
  return p;
}

// One engine peer and what its loop has seen.
struct Player : PeerSignalSink, PeerConsole {
  // The peer is given the address of this object, so a Player must not move; Run therefore holds
  // each through a unique_ptr.
  Player() {
    peer.set_signal_sink(this);
    peer.set_console(this);
  }
  void peer_connected(int32_t) override { connected++; }
  void peer_disconnected(int32_t) override { disconnected++; }
  void print(const std::string&) override {}

  CorvaneMultiplayerPeer peer;
  int connected = 0;
  int disconnected = 0;
  // The two modes are numbered apart. With a shared counter, every unreliable packet would look
  // like a gap in the reliable sequence.
  uint64_t reliable_seq = 0;
  uint64_t unreliable_seq = 0;
  std::map<int32_t, uint64_t> next_reliable;  // by sender
};

class Run {
 public:
  explicit Run(const SoakOptions& o) : o_(o) {}
  SoakResult go();

 private:
  bool start();
  bool wait_connected();
  void frame(uint64_t k);
  void poll(Player& p);
  void check(Player& p, int32_t from, int32_t channel, const uint8_t* buf, int32_t size);
  void put(Player& p, uint64_t k);
  void fault(const std::string& what);
  void sample_rss();

  // Held by reference, so the options must outlive the Run.
  const SoakOptions& o_;
  std::vector<std::unique_ptr<Player>> players_;
  SoakResult r_;
};

// Keeps only the first text, since later faults often follow from it. Any fault at all makes
// clean() false.
void Run::fault(const std::string& what) {
  if (r_.first_fault.empty()) r_.first_fault = what;
}

void Run::sample_rss() { r_.rss_peak = std::max(r_.rss_peak, resident_bytes()); }

// The first player is the server. It must be up before the clients are created, because it is
// given port 0 and they need the port it was really bound to. Success here means only that the
// peers were created; wait_connected() waits for the connections.
bool Run::start() {
  for (int i = 0; i < o_.peers; i++) players_.push_back(std::make_unique<Player>());
  CorvaneMultiplayerPeer& server = players_[0]->peer;
  ScriptKeyPair keys = CorvaneMultiplayerPeer::generate_keypair();
  int32_t rc =
      o_.encrypted ? server.create_server_with_keypair(0, keys.public_key, keys.secret_key) : server.create_server(0);
  if (rc != kOk) return false;
  int32_t port = server.get_stats().bound_port;
  for (int i = 1; i < o_.peers; i++) {
    CorvaneMultiplayerPeer& c = players_[size_t(i)]->peer;
    rc = o_.encrypted ? c.create_client_with_key("127.0.0.1", port, keys.public_key)
                      : c.create_client("127.0.0.1", port);
    if (rc != kOk) return false;
  }
  return true;
}

// Ready when the server has seen peers - 1 connections and every peer reports status 2 in the same
// pass. Each pass polls all the peers even after one proves unready, so that all of them make
// progress.
bool Run::wait_connected() {
  auto until = Clock::now() + std::chrono::seconds(20);
  while (Clock::now() < until) {
    bool all = players_[0]->connected == o_.peers - 1;
    for (auto& p : players_) {
      p->peer._poll();
      all = all && p->peer._get_connection_status() == 2;
    }
    if (all) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

// The size is checked first because the header is read from the buffer next. A packet refused as
// corrupt is not counted as received, so a reliable one also leaves the totals short.
void Run::check(Player& p, int32_t from, int32_t channel, const uint8_t* buf, int32_t size) {
  int32_t sender = 0;
  uint64_t seq = 0;
  if (size < int32_t(kHeaderBytes) || size_t(size) != std::max(o_.payload_bytes, kHeaderBytes)) {
    r_.corrupt++;
    return fault("a packet of " + std::to_string(size) + " bytes");
  }
  std::memcpy(&sender, buf, 4);
  std::memcpy(&seq, buf + 4, 8);
  for (int32_t i = int32_t(kHeaderBytes); i < size; i++) {
    if (buf[i] != filler(sender, seq, size_t(i))) {
      r_.corrupt++;
      return fault("corrupt bytes in packet " + std::to_string(seq) + " of " + std::to_string(sender));
    }
  }
  if (sender != from) {
    r_.corrupt++;
    return fault("a packet of " + std::to_string(sender) + " reported from " + std::to_string(from));
  }
  const int32_t put_on = buf[12];
  if (put_on != kReliableChannel && put_on != kUnreliableChannel) {
    r_.corrupt++;
    return fault("a packet put on channel " + std::to_string(put_on));
  }
  if (!o_.encrypted && channel != put_on) {
    r_.corrupt++;
    return fault("a packet of channel " + std::to_string(put_on) + " arrived on " + std::to_string(channel));
  }
  if (put_on == kUnreliableChannel) {
    r_.unreliable_received++;
    return;
  }
  r_.reliable_received++;
  // A sender not seen before gets an entry of 0, which is the first number put() uses.
  uint64_t& want = p.next_reliable[from];
  if (seq != want) {
    r_.reliable_out_of_order++;
    fault("reliable packet " + std::to_string(seq) + " of " + std::to_string(from) + " where " + std::to_string(want) +
          " was due");
  }
  // Expecting the successor of what came counts a gap once, not for every later packet. With 5
  // due, 7 is one fault and makes 8 due; a late 6 is a second fault and makes 7 due.
  want = seq + 1;
}

// As the engine does: poll, then read peer, channel and mode before taking each packet.
void Run::poll(Player& p) {
  p.peer._poll();
  while (p.peer._get_available_packet_count() > 0) {
    int32_t from = p.peer._get_packet_peer();
    int32_t channel = p.peer._get_packet_channel();
    const uint8_t* buf = nullptr;
    int32_t size = 0;
    // Leaves the loop on failure, as the available count might otherwise never reach 0.
    if (p.peer._get_packet(&buf, &size) != kOk) break;
    check(p, from, channel, buf, size);
  }
}

// The server puts to every client at once, a client to the server.
void Run::put(Player& p, uint64_t k) {
  // Even frames are reliable and odd ones unreliable, so 60 packets a second make 30 of each.
  bool reliable = k % 2 == 0;
  bool server = &p == players_[0].get();
  int32_t id = p.peer._get_unique_id();
  const int32_t channel = reliable ? kReliableChannel : kUnreliableChannel;
  std::vector<uint8_t> payload =
      make_payload(id, reliable ? p.reliable_seq++ : p.unreliable_seq++, channel, o_.payload_bytes);
  p.peer._set_target_peer(server ? 0 : 1);
  p.peer._set_transfer_channel(channel);
  p.peer._set_transfer_mode(reliable ? 2 : 0);
  if (p.peer._put_packet(payload.data(), int32_t(payload.size())) != kOk) return fault("a put failed");
  // Counted only after a successful put. With 10 peers the broadcast adds 9 and the nine clients 1
  // each, 18 deliveries a frame.
  uint64_t deliveries = server ? uint64_t(o_.peers - 1) : 1;
  (reliable ? r_.reliable_expected : r_.unreliable_expected) += deliveries;
}

void Run::frame(uint64_t k) {
  for (auto& p : players_) poll(*p);
  for (auto& p : players_) put(*p, k);
  r_.frames++;
}

SoakResult Run::go() {
  r_.rss_start = resident_bytes();
  if (!start() || !wait_connected()) {
    fault("the peers did not connect");
    return r_;
  }
  r_.connected = true;
  const auto period = std::chrono::nanoseconds(int64_t(1e9 / o_.packets_per_second));
  const uint64_t frames = uint64_t(o_.seconds * o_.packets_per_second);
  const uint64_t warm_frames = uint64_t(o_.warmup_seconds * o_.packets_per_second);
  const uint64_t progress_frames = std::max<uint64_t>(1, uint64_t(o_.progress_seconds * o_.packets_per_second));
  auto t0 = Clock::now();
  for (uint64_t k = 0; k < frames; k++) {
    // Each wake-up is reckoned from t0, so small delays do not add up. After a stall the overdue
    // frames run back to back until the schedule is met again.
    std::this_thread::sleep_until(t0 + period * int64_t(k));
    frame(k);
    if (k % 60 == 0) sample_rss();
    // The warm-up is counted in frames: 30 s at 60 a second takes the reading after frame 1799.
    if (k + 1 == warm_frames) r_.rss_warm = resident_bytes();
    if (o_.progress && k > 0 && k % progress_frames == 0) o_.progress(r_.summary());
  }
  // What is still on its way arrives; the bound only stops a broken run.
  auto until = Clock::now() + std::chrono::seconds(15);
  // Nothing is put any more, so the expected count stands still. Only reliable packets are waited
  // for, as unreliable ones may never come.
  while (r_.reliable_received < r_.reliable_expected && Clock::now() < until) {
    for (auto& p : players_) poll(*p);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  r_.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  r_.rss_end = resident_bytes();
  sample_rss();
  // Covers a warm-up of zero frames, which the loop never matches, and a reading that failed.
  if (r_.rss_warm == 0) r_.rss_warm = r_.rss_start;
  // Disconnects and status are read before the peers are closed below, so the shutdown itself
  // cannot count against the run.
  for (auto& p : players_) {
    r_.disconnects += uint64_t(p->disconnected);
    if (p->peer._get_connection_status() != 2) fault("a peer is no longer connected");
  }
  if (r_.reliable_received != r_.reliable_expected) fault("reliable packets missing at the end");
  for (auto& p : players_) p->peer._close();
  return r_;
}

}  // namespace

bool SoakResult::clean() const {
  return connected && reliable_received == reliable_expected && reliable_out_of_order == 0 && corrupt == 0 &&
         disconnects == 0 && first_fault.empty();
}

std::string SoakResult::summary() const {
  char line[512];
  auto mib = [](size_t b) { return double(b) / (1 << 20); };
  // rss_end stays 0 until the run is over, so a progress line shows a fresh reading instead.
  std::snprintf(line, sizeof line,
                "frames %llu; reliable %llu/%llu (out of order %llu); unreliable %llu/%llu; corrupt %llu; "
                "disconnects %llu; RSS start %.1f MiB, after warm-up %.1f MiB, now %.1f MiB, peak %.1f MiB",
                (unsigned long long)frames, (unsigned long long)reliable_received,
                (unsigned long long)reliable_expected, (unsigned long long)reliable_out_of_order,
                (unsigned long long)unreliable_received, (unsigned long long)unreliable_expected,
                (unsigned long long)corrupt, (unsigned long long)disconnects, mib(rss_start), mib(rss_warm),
                mib(rss_end ? rss_end : resident_bytes()), mib(rss_peak));
  return line;
}

size_t resident_bytes() {
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return 0;
  unsigned long size = 0, resident = 0;
  // The second field of statm is the resident set in pages, hence the multiplication by the page
  // size.
  int n = std::fscanf(f, "%lu %lu", &size, &resident);
  std::fclose(f);
  return n == 2 ? size_t(resident) * size_t(sysconf(_SC_PAGESIZE)) : 0;
}

SoakResult run_soak(const SoakOptions& options) { return Run(options).go(); }

}  // namespace corvane::soak
