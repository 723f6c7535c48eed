// The reference points, written here: raw UDP (blast and ping-pong), a plain TCP pair, and ENet's
// reliable channel with default settings and busy polling. Loopback only.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

#include "bench_util.h"

#ifdef CORVANE_HAVE_ENET
#include <enet/enet.h>
#endif

namespace corvane::bench {

namespace {

sockaddr_in loopback(uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(port);
  return sa;
}

// Binds to port 0 and reads back the port the system chose. The caller owns the returned
// descriptor and closes it.
int bound_socket(int type, uint16_t* port) {
  int fd = ::socket(AF_INET, type, 0);
  // Asks for 4 MiB in each direction so that bursts have room; the kernel may grant less.
  int big = 4 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  sockaddr_in sa = loopback(0);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  *port = ntohs(sa.sin_port);
  return fd;
}

}  // namespace

// The sender does not wait for the receiver, so datagrams can be lost. The result counts received
// bytes only, and the CPU cost of both sides is divided by those same bytes.
BulkResult raw_udp_blast(double seconds, size_t datagram) {
  uint16_t rport;
  int rx = bound_socket(SOCK_DGRAM, &rport);
  std::atomic<bool> sending{true};
  std::atomic<uint64_t> received{0};
  // Plain variables are enough here: the receiver thread writes them and this thread reads them
  // only after the join.
  double first = 0, last = 0, rx_cpu = 0;
  std::thread receiver([&] {
    double c0 = thread_cpu_s();
    constexpr int kBatch = 64;
    // Each of the 64 messages has a slot of 2048 bytes. A longer datagram would be cut to its slot
    // and counted at the cut length, so `datagram` must not exceed 2048.
    std::vector<uint8_t> buf(kBatch * 2048);
    mmsghdr msgs[kBatch];
    iovec iov[kBatch];
    while (true) {
      for (int i = 0; i < kBatch; i++) {
        iov[i] = {buf.data() + i * 2048, 2048};
        // recvmmsg writes results back into the headers, so they are set up again for each batch.
        msgs[i].msg_hdr = msghdr{};
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
      }
      pollfd pfd{rx, POLLIN, 0};
      // The receiver leaves only when a poll comes back empty after sending has ended, so
      // datagrams still queued in the socket are read and counted first.
      if (poll(&pfd, 1, sending ? 1000 : 100) <= 0) {
        if (!sending) break;
        continue;
      }
      // Takes what is there, up to 64 messages, without waiting for a full batch.
      int n = recvmmsg(rx, msgs, kBatch, MSG_DONTWAIT, nullptr);
      if (n <= 0) continue;
      double now = mono_s();
      if (first == 0) first = now;
      last = now;
      uint64_t bytes = 0;
      for (int i = 0; i < n; i++) bytes += msgs[i].msg_len;
      received += bytes;
    }
    rx_cpu = thread_cpu_s() - c0;
  });
  uint16_t sport;
  int tx = bound_socket(SOCK_DGRAM, &sport);
  sockaddr_in to = loopback(rport);
  constexpr int kBatch = 64;
  std::vector<uint8_t> payload(datagram, 0x5a);
  mmsghdr msgs[kBatch];
  iovec iov[kBatch];
  for (int i = 0; i < kBatch; i++) {
    // All 64 messages share one payload, as sending only reads it.
    iov[i] = {payload.data(), payload.size()};
    msgs[i].msg_hdr = msghdr{};
    msgs[i].msg_hdr.msg_name = &to;
    msgs[i].msg_hdr.msg_namelen = sizeof to;
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  double c0 = thread_cpu_s();
  double end = mono_s() + seconds;
  while (mono_s() < end) sendmmsg(tx, msgs, kBatch, 0);
  double tx_cpu = thread_cpu_s() - c0;
  // Must be cleared before the join, since the receiver loops for as long as it is set.
  sending = false;
  receiver.join();
  close(tx);
  close(rx);
  BulkResult r;
  r.bytes = received;
  // The span runs from the first batch to the last, so the quiet wait at the end does not lower
  // the rate. With no batch, or just one, both stamps are equal and the rate is 0. As an example,
  // 3,000,000,000 bytes over 2 s gives 1500.
  r.mbps = last > first ? double(received) / (last - first) / 1e6 : 0;
  r.sender_cpu_per_gib = tx_cpu / (double(received) / double(kGiB));
  r.receiver_cpu_per_gib = rx_cpu / (double(received) / double(kGiB));
  return r;
}

RttResult raw_udp_rtt(int round_trips) {
  uint16_t pa, pb;
  int a = bound_socket(SOCK_DGRAM, &pa), b = bound_socket(SOCK_DGRAM, &pb);
  // UDP does not resend, so without a time-out a lost datagram would block both threads for good.
  // After 2 seconds without data each side gives up, and the samples taken so far are still used.
  timeval tv{2, 0};
  setsockopt(a, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(b, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const int total = round_trips + kWarmup;
  std::thread echo([&] {
    uint8_t buf[64];
    sockaddr_in from;
    for (int i = 0; i < total; i++) {
      // recvfrom overwrites the length with the size of the sender's address, so it is set anew
      // each time.
      socklen_t fl = sizeof from;
      ssize_t n = recvfrom(b, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
      if (n <= 0) break;
      sendto(b, buf, size_t(n), 0, reinterpret_cast<sockaddr*>(&from), fl);
    }
  });
  std::vector<double> samples;
  sockaddr_in to = loopback(pb);
  uint8_t buf[64] = {};
  for (int i = 0; i < total; i++) {
    double t = mono_s();
    sendto(a, buf, kPingBytes, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    if (recv(a, buf, sizeof buf, 0) <= 0) break;  // a lost datagram ends the run
    if (i >= kWarmup) samples.push_back((mono_s() - t) * 1e6);
  }
  echo.join();
  close(a);
  close(b);
  return rtt_result(std::move(samples));
}

namespace {

// A connected TCP pair: *server_fd and *client_fd.
void tcp_pair(int* server_fd, int* client_fd) {
  uint16_t port;
  int l = bound_socket(SOCK_STREAM, &port);
  // The kernel completes the connection into the listen queue, so connect can return before accept
  // is called and one thread can do both.
  listen(l, 1);
  int c = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa = loopback(port);
  connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  *server_fd = accept(l, nullptr, nullptr);
  *client_fd = c;
  close(l);
  // Turns off Nagle's algorithm, which could hold back a small ping until earlier data is
  // acknowledged.
  int one = 1;
  setsockopt(*server_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  setsockopt(*client_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// TCP may deliver a message in pieces, so this reads on until n bytes are in: 10 and then 6 for a
// message of 16. It returns false on an error or when the other end closes first.
bool read_full(int fd, uint8_t* p, size_t n) {
  while (n) {
    ssize_t r = read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= size_t(r);
  }
  return true;
}

}  // namespace

BulkResult tcp_bulk(uint64_t bytes) {
  int s, c;
  tcp_pair(&s, &c);
  double rx_cpu = 0, t1 = 0;
  std::thread receiver([&] {
    double c0 = thread_cpu_s();
    std::vector<uint8_t> buf(256 * 1024);
    uint64_t got = 0;
    while (got < bytes) {
      ssize_t n = read(s, buf.data(), buf.size());
      if (n <= 0) break;
      got += uint64_t(n);
    }
    // The clock stops when the receiver has read the data, not when the last write returns,
    // because by then some of it may still sit in socket buffers.
    t1 = mono_s();
    rx_cpu = thread_cpu_s() - c0;
  });
  std::vector<uint8_t> chunk(64 * 1024, 0x33);
  double c0 = thread_cpu_s(), t0 = mono_s();
  for (uint64_t sent = 0; sent < bytes;) {
    // The last write is cut to what remains: 100,000 bytes go as 65,536 and then 34,464. A write
    // may also take less than offered, so the loop advances by its result.
    ssize_t n = write(c, chunk.data(), size_t(std::min<uint64_t>(chunk.size(), bytes - sent)));
    if (n <= 0) break;
    sent += uint64_t(n);
  }
  double tx_cpu = thread_cpu_s() - c0;
  receiver.join();
  close(c);
  close(s);
  BulkResult r;
  r.bytes = bytes;
  r.mbps = double(bytes) / (t1 - t0) / 1e6;
  r.sender_cpu_per_gib = tx_cpu / (double(bytes) / double(kGiB));
  r.receiver_cpu_per_gib = rx_cpu / (double(bytes) / double(kGiB));
  return r;
}

RttResult tcp_rtt(int round_trips) {
  int s, c;
  tcp_pair(&s, &c);
  const int total = round_trips + kWarmup;
  std::thread echo([&] {
    uint8_t buf[kPingBytes];
    // Both sides count to the same total, so the echo thread ends by itself without a stop flag.
    for (int i = 0; i < total && read_full(s, buf, kPingBytes); i++) write(s, buf, kPingBytes);
  });
  std::vector<double> samples;
  uint8_t buf[kPingBytes] = {};
  for (int i = 0; i < total; i++) {
    double t = mono_s();
    write(c, buf, kPingBytes);
    if (!read_full(c, buf, kPingBytes)) break;
    if (i >= kWarmup) samples.push_back((mono_s() - t) * 1e6);
  }
  echo.join();
  close(c);
  close(s);
  return rtt_result(std::move(samples));
}

#ifdef CORVANE_HAVE_ENET

namespace {

// Two ENet hosts connected on loopback, one per thread, each busy-polling its host.
struct EnetPair {
  ENetHost* server = nullptr;
  ENetHost* client = nullptr;
  ENetPeer* to_server = nullptr;
  ENetPeer* to_client = nullptr;

  // Serves both hosts in turn on the calling thread, since the handshake needs answers from each.
  // On false, the destructor still frees whatever was created.
  bool open() {
    ENetAddress addr{};
    addr.host = ENET_HOST_ANY;
    addr.port = 0;
    server = enet_host_create(&addr, 1, 1, 0, 0);
    client = enet_host_create(nullptr, 1, 1, 0, 0);
    if (!server || !client) return false;
    ENetAddress bound{};
    enet_socket_get_address(server->socket, &bound);
    ENetAddress target{};
    enet_address_set_host(&target, "127.0.0.1");
    target.port = bound.port;
    to_server = enet_host_connect(client, &target, 1, 0);
    ENetEvent ev;
    double end = mono_s() + 5;
    // Both ends must be ready: to_client stays null until the server reports the connection, and
    // the client's own state has to reach connected as well. After 5 seconds the attempt ends.
    while ((!to_client || to_server->state != ENET_PEER_STATE_CONNECTED) && mono_s() < end) {
      if (enet_host_service(server, &ev, 0) > 0 && ev.type == ENET_EVENT_TYPE_CONNECT) to_client = ev.peer;
      enet_host_service(client, &ev, 0);
    }
    return to_client && to_server->state == ENET_PEER_STATE_CONNECTED;
  }
  // Threads that use the hosts must be joined before the pair goes out of scope.
  ~EnetPair() {
    if (client) enet_host_destroy(client);
    if (server) enet_host_destroy(server);
  }
};

void send_reliable(ENetPeer* peer, const void* data, size_t len) {
  // With these flags ENet copies the data, so the caller may reuse or free its buffer at once. The
  // packet is only queued here and goes out at the next service or flush of the host.
  enet_peer_send(peer, 0, enet_packet_create(data, len, ENET_PACKET_FLAG_RELIABLE));
}

}  // namespace

// This also sets up the library, so it has to be called before the ENet runs below.
bool enet_available() { return enet_initialize() == 0; }

BulkResult enet_bulk(uint64_t bytes, double max_seconds) {
  BulkResult r;
  EnetPair p;
  if (!p.open()) return r;
  // ENet queues without limit, so the receiver grants credit: the sender keeps at most kWindow
  // bytes unconfirmed, the way a stream's window would.
  constexpr uint64_t kChunk = 64 * 1024, kWindow = 8 << 20, kCredit = 1 << 20;
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> got{0};
  double t1 = 0, rx_cpu = 0;
  std::thread receiver([&] {
    double c0 = thread_cpu_s();
    uint64_t granted = 0;
    ENetEvent ev;
    while (!stop && got < bytes) {
      if (enet_host_service(p.server, &ev, 0) <= 0 || ev.type != ENET_EVENT_TYPE_RECEIVE) continue;
      got += ev.packet->dataLength;
      enet_packet_destroy(ev.packet);
      // Credit goes back after each further 1 MiB, which is 16 chunks, and once more when
      // everything has arrived. The message carries the total received so far, not the increase.
      if (got - granted >= kCredit || got >= bytes) {
        granted = got;
        uint64_t v = granted;
        send_reliable(p.to_client, &v, sizeof v);
        enet_host_flush(p.server);
      }
    }
    t1 = mono_s();
    rx_cpu = thread_cpu_s() - c0;
    // Keep acknowledging until the sender stops, so it does not wait on us.
    while (!stop) enet_host_service(p.server, &ev, 0);
  });
  std::vector<uint8_t> chunk(kChunk, 0x44);
  double c0 = thread_cpu_s(), t0 = mono_s(), end = t0 + max_seconds;
  uint64_t sent = 0, credit = 0;
  ENetEvent ev;
  while (got < bytes && mono_s() < end) {
    // Before any credit comes back, 128 chunks of 64 KiB fill the 8 MiB window; a credit of 1 MiB
    // then makes room for 16 more. Credit never exceeds what was sent, so the unsigned difference
    // cannot wrap.
    while (sent < bytes && sent - credit < kWindow) {
      send_reliable(p.to_server, chunk.data(), chunk.size());
      sent += kChunk;
    }
    if (enet_host_service(p.client, &ev, 0) > 0 && ev.type == ENET_EVENT_TYPE_RECEIVE) {
      // The value is a running total, so it replaces the old credit instead of being added to it.
      std::memcpy(&credit, ev.packet->data, sizeof credit);
      enet_packet_destroy(ev.packet);
    }
  }
  double tx_cpu = thread_cpu_s() - c0;
  stop = true;
  receiver.join();
  uint64_t moved = got;
  // If time ran out before all bytes arrived, the rate covers the bytes that did arrive, up to
  // this moment.
  if (t1 == 0 || moved < bytes) t1 = mono_s();
  r.bytes = moved;
  r.mbps = double(moved) / (t1 - t0) / 1e6;
  r.sender_cpu_per_gib = tx_cpu / (double(moved) / double(kGiB));
  r.receiver_cpu_per_gib = rx_cpu / (double(moved) / double(kGiB));
  return r;
}

RttResult enet_rtt(int round_trips) {
  EnetPair p;
  if (!p.open()) return {};
  const int total = round_trips + kWarmup;
  std::atomic<bool> stop{false};
  std::thread echo([&] {
    ENetEvent ev;
    while (!stop) {
      if (enet_host_service(p.server, &ev, 0) > 0 && ev.type == ENET_EVENT_TYPE_RECEIVE) {
        // The packet's data is copied into the reply, so the packet can be destroyed only after
        // this call.
        send_reliable(p.to_client, ev.packet->data, ev.packet->dataLength);
        enet_packet_destroy(ev.packet);
        enet_host_flush(p.server);
      }
    }
  });
  std::vector<double> samples;
  uint8_t buf[kPingBytes] = {};
  ENetEvent ev;
  double deadline = mono_s() + 60;
  for (int i = 0; i < total && mono_s() < deadline; i++) {
    double t = mono_s();
    send_reliable(p.to_server, buf, kPingBytes);
    // Sends the ping now, so the sample does not include a wait for the next service call.
    enet_host_flush(p.client);
    while (mono_s() < deadline) {
      if (enet_host_service(p.client, &ev, 0) > 0 && ev.type == ENET_EVENT_TYPE_RECEIVE) {
        enet_packet_destroy(ev.packet);
        break;
      }
    }
    if (i >= kWarmup) samples.push_back((mono_s() - t) * 1e6);
  }
  stop = true;
  echo.join();
  return rtt_result(std::move(samples));
}

#else

// Without ENet the same functions exist and give empty results, so callers build either way.
bool enet_available() { return false; }
BulkResult enet_bulk(uint64_t, double) { return {}; }
RttResult enet_rtt(int round_trips) { return {}; }

#endif

}  // namespace corvane::bench
