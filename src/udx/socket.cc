#include "udx/socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "udx/instance_internal.h"
#include "udx/stream.h"

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace corvane::udx {

namespace {

// Our tuning constants.
constexpr size_t kBatchBytes = 256 * 1024;
constexpr size_t kMaxBatchEntries = 64;
constexpr size_t kMaxGsoSegments = 48;
constexpr size_t kMaxGsoBytes = 61440;
constexpr size_t kMaxQueued = 1024;
constexpr int kSocketBufferBytes = 4 << 20;
constexpr int kMaxRecvRounds = 16;

// Switches for measuring the offloads, read when a socket is created (the benchmark flips them).
bool gso_allowed() { return std::getenv("CORVANE_UDX_NO_GSO") == nullptr; }
bool gro_allowed() { return std::getenv("CORVANE_UDX_NO_GRO") == nullptr; }

sockaddr_in to_sockaddr(const IPv4Address& a) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  std::memcpy(&sa.sin_addr, a.host, 4);
  sa.sin_port = htons(a.port);
  return sa;
}

IPv4Address from_sockaddr(const sockaddr_storage& ss) {
  IPv4Address a;
  if (ss.ss_family == AF_INET) {
    auto* sa = reinterpret_cast<const sockaddr_in*>(&ss);
    std::memcpy(a.host, &sa->sin_addr, 4);
    a.port = ntohs(sa->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    // An IPv4-mapped sender (::ffff:a.b.c.d) arrives as IPv4.
    auto* sa = reinterpret_cast<const sockaddr_in6*>(&ss);
    std::memcpy(a.host, sa->sin6_addr.s6_addr + 12, 4);
    a.port = ntohs(sa->sin6_port);
  }
  return a;
}

void set_buffer(int fd, int opt_force, int opt, int bytes) {
  // Forcing needs privileges; fall back to what the system maximum allows.
  if (setsockopt(fd, SOL_SOCKET, opt_force, &bytes, sizeof bytes) != 0) {
    setsockopt(fd, SOL_SOCKET, opt, &bytes, sizeof bytes);
  }
}

}  // namespace

struct Socket::Handles {
  uv_poll_t poll;
  uv_idle_t idle;
  Socket* owner = nullptr;
  int open_handles = 0;
  int poll_events = 0;
};

Socket::Socket() = default;

Socket::~Socket() {
  for (Stream* s : std::vector<Stream*>(streams_)) s->_detach();
  streams_.clear();
  if (inst_) inst_->_forget_socket(this);
  if (!handles_) return;
  handles_->owner = nullptr;
  if (!closing_) {
    uv_close(reinterpret_cast<uv_handle_t*>(&handles_->poll), _on_handle_closed);
    uv_close(reinterpret_cast<uv_handle_t*>(&handles_->idle), _on_handle_closed);
  }
  if (fd_ >= 0) ::close(fd_);
}

int Socket::init(Instance& instance) {
  if (inst_) return -EINVAL;
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -errno;
  set_buffer(fd, SO_RCVBUFFORCE, SO_RCVBUF, kSocketBufferBytes);
  set_buffer(fd, SO_SNDBUFFORCE, SO_SNDBUF, kSocketBufferBytes);
  int zero = 0, one = 1;
  gso_ = gso_allowed() && setsockopt(fd, SOL_UDP, UDP_SEGMENT, &zero, sizeof zero) == 0;
  gro_ = gro_allowed() && setsockopt(fd, SOL_UDP, UDP_GRO, &one, sizeof one) == 0;
  handles_ = new Handles();
  handles_->owner = this;
  int r = uv_poll_init(instance.loop(), &handles_->poll, fd);
  if (r != 0) {
    delete handles_;
    handles_ = nullptr;
    ::close(fd);
    return r;
  }
  uv_idle_init(instance.loop(), &handles_->idle);
  handles_->poll.data = handles_;
  handles_->idle.data = handles_;
  handles_->open_handles = 2;
  fd_ = fd;
  inst_ = &instance;
  inst_->sockets_.push_back(this);
  return 0;
}

int Socket::bind(uint16_t port) { return bind(IPv4Address::from(0, 0, 0, 0, port)); }

int Socket::bind(const IPv4Address& local) {
  if (!is_open()) return -EINVAL;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(local.host_u32());
  sa.sin_port = htons(local.port);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return -errno;
  socklen_t len = sizeof sa;
  if (getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return -errno;
  port_ = ntohs(sa.sin_port);
  _update_poll();
  return 0;
}

uint16_t Socket::port() const { return port_; }

int Socket::recv_start(RecvCallback cb) {
  if (!is_open()) return -EINVAL;
  recv_cb_ = std::move(cb);
  if (!recv_cb_) recv_cb_ = [](Socket&, const uint8_t*, size_t, const IPv4Address&) {};
  _update_poll();
  return 0;
}

int Socket::recv_stop() {
  if (!is_open()) return -EINVAL;
  recv_cb_ = nullptr;
  _update_poll();
  return 0;
}

void Socket::_update_poll() {
  if (!handles_ || closing_) return;
  int events = 0;
  if (recv_cb_ || !streams_.empty()) events |= UV_READABLE;
  if (blocked_) events |= UV_WRITABLE;
  if (events == handles_->poll_events) return;
  handles_->poll_events = events;
  if (events) {
    uv_poll_start(&handles_->poll, events, _on_poll);
  } else {
    uv_poll_stop(&handles_->poll);
  }
}

void Socket::_on_poll(uv_poll_t* h, int status, int events) {
  auto* hs = static_cast<Handles*>(h->data);
  Socket* self = hs->owner;
  if (!self || status < 0) return;
  if ((events & UV_WRITABLE) && self->is_open()) self->_on_writable();
  if ((events & UV_READABLE) && hs->owner == self && self->is_open()) self->_on_readable();
}

// ---- receiving ----

void Socket::_on_readable() {
  inst_->_ensure_recv_buffers();
  Instance::RecvBuffers& rb = *inst_->recv_;
  Instance* inst = inst_;
  inst->_enter();
  uint64_t now = Instance::now_us();
  for (int round = 0; round < kMaxRecvRounds && is_open(); round++) {
    rb.prepare();
    int n = recvmmsg(fd_, rb.msgs, rb.kBatch, MSG_DONTWAIT, nullptr);
    if (n <= 0) break;
    now = Instance::now_us();
    for (int i = 0; i < n && is_open(); i++) _take_received(rb, size_t(i), now);
    // Acknowledge each batch rather than each datagram, but at least once per batch.
    inst->_flush_dirty(now);
    inst->_flush_batches();
    if (size_t(n) < rb.kBatch) break;
  }
  inst->_leave(now);
}

void Socket::_take_received(Instance::RecvBuffers& rb, size_t i, uint64_t now_us) {
  msghdr& m = rb.msgs[i].msg_hdr;
  if (m.msg_flags & MSG_TRUNC) return;
  size_t len = rb.msgs[i].msg_len;
  // A coalesced run of equal datagrams arrives as one buffer with the segment size attached.
  size_t seg = 0;
  for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
    if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
      int v;
      std::memcpy(&v, CMSG_DATA(c), sizeof v);
      seg = size_t(v);
    }
  }
  sockaddr_storage ss{};
  std::memcpy(&ss, &rb.names[i], std::min<size_t>(m.msg_namelen, sizeof rb.names[i]));
  IPv4Address from = from_sockaddr(ss);
  const uint8_t* p = rb.data.get() + i * rb.kSlotBytes;
  if (seg == 0 || seg >= len) seg = len;
  for (size_t off = 0; off < len && is_open(); off += seg) _route(p + off, std::min(seg, len - off), from, now_us);
}

void Socket::_route(const uint8_t* data, size_t len, const IPv4Address& from, uint64_t now_us) {
  if (is_stream_packet(data, len)) {
    Stream* s = inst_->_find(peek_stream_id(data));
    if (s && s->_connected_on(this)) {
      if (from == s->remote_) s->_on_datagram(data, len, now_us);
      return;  // from anywhere else: spoofed or stale, dropped
    }
    if (s && s->state_ == StreamState::kIdle) {
      s->_hold(this, data, len, from);
      return;
    }
  }
  if (recv_cb_) recv_cb_(*this, data, len, from);
}

void Socket::inject_for_test(const uint8_t* data, size_t len, const IPv4Address& from) {
  if (!is_open()) return;
  inst_->_enter();
  uint64_t now = Instance::now_us();
  _route(data, len, from, now);
  inst_->_leave(now);
}

// ---- raw datagrams ----

int Socket::_send_now(const IPv4Address& to, const uint8_t* data, size_t len, int ttl) {
  if (tap_) return tap_(data, len, to, ttl ? ttl : 64);
  sockaddr_in sa = to_sockaddr(to);
  iovec iov{const_cast<uint8_t*>(data), len};
  msghdr m{};
  m.msg_name = &sa;
  m.msg_namelen = sizeof sa;
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(int))] = {};
  if (ttl) {
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&m);
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_TTL;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &ttl, sizeof ttl);
  }
  ssize_t r = sendmsg(fd_, &m, 0);
  return r < 0 ? -errno : 0;
}

int Socket::send(const IPv4Address& to, std::vector<uint8_t> bytes, int ttl, SendCallback done) {
  if (!is_open()) return -EINVAL;
  if (ttl < 0 || ttl > 255) return -EINVAL;
  if (!blocked_) {
    int r = _send_now(to, bytes.data(), bytes.size(), ttl);
    if (r == 0) {
      _complete(std::move(done), 0);
      return 0;
    }
    if (r != -EAGAIN && r != -EWOULDBLOCK) return r;
    blocked_ = true;
    _update_poll();
  }
  if (queued_.size() >= kMaxQueued) return -ENOBUFS;
  queued_.push_back(Queued{to, std::move(bytes), ttl, std::move(done)});
  return 0;
}

int Socket::send(const IPv4Address& to, const uint8_t* data, size_t len, int ttl) {
  if (!is_open()) return -EINVAL;
  if (ttl < 0 || ttl > 255) return -EINVAL;
  if (!blocked_) {
    int r = _send_now(to, data, len, ttl);
    if (r != -EAGAIN && r != -EWOULDBLOCK) return r;
    blocked_ = true;
    _update_poll();
  }
  if (queued_.size() >= kMaxQueued) return -ENOBUFS;
  queued_.push_back(Queued{to, std::vector<uint8_t>(data, data + len), ttl, nullptr});
  return 0;
}

void Socket::_complete(SendCallback done, int status) {
  if (!done) return;
  completions_.emplace_back(std::move(done), status);
  uv_idle_start(&handles_->idle, _on_idle);
}

void Socket::_on_idle(uv_idle_t* h) {
  auto* hs = static_cast<Handles*>(h->data);
  uv_idle_stop(h);
  Socket* self = hs->owner;
  if (!self) return;
  auto list = std::move(self->completions_);
  self->completions_.clear();
  for (auto& [done, status] : list) {
    done(*self, status);
    if (hs->owner != self) return;  // deleted from inside the callback
  }
}

void Socket::_flush_queued() {
  while (!queued_.empty() && !blocked_) {
    Queued& q = queued_.front();
    int r = _send_now(q.to, q.bytes.data(), q.bytes.size(), q.ttl);
    if (r == -EAGAIN || r == -EWOULDBLOCK) {
      blocked_ = true;
      break;
    }
    SendCallback done = std::move(q.done);
    queued_.pop_front();
    _complete(std::move(done), r);
  }
}

void Socket::_on_writable() {
  blocked_ = false;
  _flush_batch();
  if (!blocked_) _flush_queued();
  _update_poll();
  if (blocked_) return;
  // Streams stopped producing while the queue was full; let them continue.
  inst_->_enter();
  for (Stream* s : streams_) inst_->_mark_dirty(s);
  inst_->_leave(Instance::now_us());
}

// ---- stream packets ----

uint8_t* Socket::_batch_slot() {
  if (!batch_) {
    batch_.reset(new uint8_t[kBatchBytes]);
    entries_.reserve(kMaxBatchEntries);
  }
  if (batch_used_ + kMaxDatagram > kBatchBytes || entries_.size() >= kMaxBatchEntries) _flush_batch();
  if (batch_used_ + kMaxDatagram > kBatchBytes || entries_.size() >= kMaxBatchEntries) return nullptr;
  return batch_.get() + batch_used_;
}

void Socket::_batch_commit(size_t len, const IPv4Address& to) {
  BatchEntry* last = entries_.size() > entries_sent_ ? &entries_.back() : nullptr;
  // Equal-sized datagrams to one address travel as one segmented send; a shorter one ends the run.
  if (gso_ && last && !last->closed && last->to == to && len <= last->seg && last->segs < kMaxGsoSegments &&
      last->len + len <= kMaxGsoBytes && last->offset + last->len == batch_used_) {
    last->len += uint32_t(len);
    last->segs++;
    if (len < last->seg) last->closed = true;
  } else {
    BatchEntry e;
    e.offset = uint32_t(batch_used_);
    e.len = uint32_t(len);
    e.seg = uint16_t(len);
    e.segs = 1;
    e.to = to;
    entries_.push_back(e);
  }
  batch_used_ += len;
  if (inst_->_in_dispatch()) {
    inst_->_mark_batch(this);
  } else if (entries_.size() >= kMaxBatchEntries) {
    _flush_batch();
  }
}

void Socket::_flush_batch() {
  while (entries_sent_ < entries_.size() && fd_ >= 0) {
    int r = tap_ ? _tap_entries() : _sendmmsg_entries();
    if (r == -EAGAIN || r == -EWOULDBLOCK) {
      blocked_ = true;
      _update_poll();
      return;
    }
    if (r < 0) {
      // This datagram cannot go (an unreachable address, or no segmentation on the path): drop it
      // and let the stream recover it; stop segmenting if that was the cause.
      if (entries_[entries_sent_].segs > 1 && (r == -EIO || r == -EINVAL)) gso_ = false;
      send_errors_ += entries_[entries_sent_].segs;
      last_send_error_ = -r;
      r = 1;
    }
    entries_sent_ += size_t(r);
  }
  entries_.clear();
  entries_sent_ = 0;
  batch_used_ = 0;
}

int Socket::_sendmmsg_entries() {
  mmsghdr msgs[kMaxBatchEntries];
  iovec iov[kMaxBatchEntries];
  sockaddr_in names[kMaxBatchEntries];
  alignas(cmsghdr) uint8_t control[kMaxBatchEntries][CMSG_SPACE(sizeof(uint16_t))];
  size_t n = entries_.size() - entries_sent_;
  for (size_t i = 0; i < n; i++) {
    const BatchEntry& e = entries_[entries_sent_ + i];
    names[i] = to_sockaddr(e.to);
    iov[i] = {batch_.get() + e.offset, e.len};
    msghdr& m = msgs[i].msg_hdr;
    m = msghdr{};
    m.msg_name = &names[i];
    m.msg_namelen = sizeof names[i];
    m.msg_iov = &iov[i];
    m.msg_iovlen = 1;
    if (e.segs > 1) {
      m.msg_control = control[i];
      m.msg_controllen = sizeof control[i];
      cmsghdr* c = CMSG_FIRSTHDR(&m);
      c->cmsg_level = SOL_UDP;
      c->cmsg_type = UDP_SEGMENT;
      c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
      uint16_t seg = e.seg;
      std::memcpy(CMSG_DATA(c), &seg, sizeof seg);
    }
  }
  int r = sendmmsg(fd_, msgs, unsigned(n), 0);
  return r < 0 ? -errno : r;
}

int Socket::_tap_entries() {
  // The tap takes or refuses (-EAGAIN) each entry as a whole, the way the kernel queue would.
  size_t i = entries_sent_;
  for (; i < entries_.size(); i++) {
    const BatchEntry& e = entries_[i];
    int r = tap_(batch_.get() + e.offset, std::min<uint32_t>(e.seg, e.len), e.to, 64);
    if (r < 0) return i == entries_sent_ ? r : int(i - entries_sent_);
    for (uint32_t off = e.seg; off < e.len; off += e.seg) {
      tap_(batch_.get() + e.offset + off, std::min<uint32_t>(e.seg, e.len - off), e.to, 64);
    }
  }
  return int(i - entries_sent_);
}

void Socket::_add_stream(Stream* s) {
  streams_.push_back(s);
  _update_poll();
}

void Socket::_remove_stream(Stream* s) {
  streams_.erase(std::remove(streams_.begin(), streams_.end(), s), streams_.end());
  _update_poll();
}

// ---- closing ----

int Socket::close(CloseCallback cb) {
  if (!is_open()) return -EINVAL;
  if (!streams_.empty()) return -EBUSY;
  closing_ = true;
  close_cb_ = std::move(cb);
  while (!queued_.empty()) {
    SendCallback done = std::move(queued_.front().done);
    queued_.pop_front();
    if (done) completions_.emplace_back(std::move(done), -ECANCELED);
  }
  if (inst_) inst_->_forget_socket(this);
  inst_ = nullptr;  // a closed socket no longer needs its instance
  uv_close(reinterpret_cast<uv_handle_t*>(&handles_->poll), _on_handle_closed);
  uv_close(reinterpret_cast<uv_handle_t*>(&handles_->idle), _on_handle_closed);
  ::close(fd_);
  fd_ = -1;
  return 0;
}

void Socket::_on_handle_closed(uv_handle_t* h) {
  auto* hs = static_cast<Handles*>(h->data);
  if (--hs->open_handles > 0) return;
  Socket* self = hs->owner;
  delete hs;
  if (self) {
    self->handles_ = nullptr;
    self->_closed();
  }
}

void Socket::_closed() {
  auto list = std::move(completions_);
  completions_.clear();
  for (auto& [done, status] : list) done(*this, status);
  CloseCallback cb = std::move(close_cb_);
  if (cb) cb(*this);
}

}  // namespace corvane::udx
