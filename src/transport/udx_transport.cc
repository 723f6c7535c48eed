/*
 * Runs a UDP transport on its own network thread and lets the main thread drive it through queues.
 * Commands and tasks go in under their own locks, and an async handle wakes the loop to drain
 * them; packets and events come back through queues that the main thread polls. A run goes from
 * _launch_network_thread through _open_run, _run_loop and _begin_shutdown to _teardown, and the
 * loop ends once no handle is alive. The network thread holds state_lock_ through a loop turn, so
 * status queries see peer state between turns.
 */
#include "transport/udx_transport.h"

#include <poll.h>
#include <sodium.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "common/log.h"
#include "transport/packet_header.h"

namespace corvane {

// The switch has no default, so a compiler can warn when a new kind is left out; a value outside
// the enum ends at "unknown".
const char* to_string(CommandKind k) {
  switch (k) {
    case CommandKind::kSend:
      return "Send";
    case CommandKind::kDisconnect:
      return "Disconnect";
    case CommandKind::kConnect:
      return "Connect";
    case CommandKind::kStartDht:
      return "StartDht";
    case CommandKind::kConnectKey:
      return "ConnectKey";
    case CommandKind::kListenDht:
      return "ListenDht";
    case CommandKind::kAnnounceTopic:
      return "AnnounceTopic";
    case CommandKind::kLookupTopic:
      return "LookupTopic";
    case CommandKind::kJoinTopic:
      return "JoinTopic";
    case CommandKind::kLeaveTopic:
      return "LeaveTopic";
    case CommandKind::kImmutablePut:
      return "ImmutablePut";
    case CommandKind::kImmutableGet:
      return "ImmutableGet";
    case CommandKind::kMutablePut:
      return "MutablePut";
    case CommandKind::kMutableGet:
      return "MutableGet";
    case CommandKind::kSwarmJoin:
      return "SwarmJoin";
    case CommandKind::kSwarmLeave:
      return "SwarmLeave";
    case CommandKind::kSwarmJoinPeer:
      return "SwarmJoinPeer";
    case CommandKind::kSwarmLeavePeer:
      return "SwarmLeavePeer";
  }
  return "unknown";
}

UdxTransport::UdxTransport() {
  // sodium_init returns 1 when the library is already initialised, so a second transport in the
  // same process passes this check too.
  if (sodium_init() < 0) std::abort();  // nothing random could be trusted
}

UdxTransport::~UdxTransport() { stop(); }

// ---- main thread ----

bool UdxTransport::start_server(int32_t port) {
  // A thread that has not been joined must block a new start as well: assigning over a joinable
  // std::thread terminates the program.
  if (running_.load() || thread_.joinable()) return false;
  encrypted_ = false;
  return _start_server_run(port);
}

// Port 0 is accepted: the system then picks a port and _open_run stores the real one in port_. If
// the launch fails, both fields are put back so that nothing of the attempt remains in them.
bool UdxTransport::_start_server_run(int32_t port) {
  if (port < 0 || port > 65535) return false;
  bind_to_port_ = true;
  port_.store(port);
  if (_launch_network_thread()) return true;
  bind_to_port_ = false;
  port_.store(0);
  return false;
}

bool UdxTransport::start_client(const std::string& host, int32_t port, int32_t own_peer_id) {
  if (running_.load() || thread_.joinable()) return false;
  encrypted_ = false;
  return _start_client_run(host, port, own_peer_id);
}

bool UdxTransport::_start_client_run(const std::string& host, int32_t port, int32_t own_peer_id) {
  bind_to_port_ = false;
  port_.store(0);
  if (!_launch_network_thread()) return false;
  // Queued after the start so that a start that fails leaves no stale Connect behind.
  Command c;
  c.kind = CommandKind::kConnect;
  c.peer_id = 1;
  c.host = host;
  c.port = port;
  // The inner cast stops sign extension: an own id of -1 becomes 0xFFFFFFFF, not 64 one bits.
  c.number = uint64_t(uint32_t(own_peer_id));
  post_command(std::move(c));
  return true;
}

// Clears running_ before waking the loop, because the loop looks at the flag after each turn and
// would otherwise go back to sleep. It blocks until the thread has torn down, so it must not be
// called from the network thread, which would be joining itself. A second call finds nothing to
// join and returns.
void UdxTransport::stop() {
  if (!thread_.joinable()) return;
  running_.store(false);
  _wake();
  thread_.join();
  dht_running_.store(false);
  bootstrapped_.store(false);
}

// Only the post that finds the queue empty wakes the loop: the loop takes the whole queue, so a
// queue that already holds something has a wake-up on its way.
void UdxTransport::post_command(Command command) {
  bool was_empty;
  {
    // The emptiness test and the push share one lock. Were the test made earlier, the loop could
    // drain the queue in between and this command would sit there without a wake-up.
    std::lock_guard<std::mutex> g(command_lock_);
    was_empty = commands_.empty();
    commands_.push_back(std::move(command));
  }
  if (was_empty) _wake();
}

void UdxTransport::post(Task task) {
  bool was_empty;
  {
    std::lock_guard<std::mutex> g(task_lock_);
    was_empty = tasks_.empty();
    tasks_.push_back(std::move(task));
  }
  if (was_empty) _wake();
}

// The callbacks are installed by a task, so mux_ready_ is touched on the network thread alone and
// needs no lock here, while peer_gone_ is set under event_lock_. Called before a start, the task
// waits in the queue and runs when the run opens.
void UdxTransport::set_mux_callbacks(MuxReadyCallback mux_ready, PeerGoneCallback peer_gone) {
  // Shared so that the task stays copyable for std::function.
  auto callbacks =
      std::make_shared<std::pair<MuxReadyCallback, PeerGoneCallback>>(std::move(mux_ready), std::move(peer_gone));
  post([this, callbacks] {
    mux_ready_ = std::move(callbacks->first);
    {
      std::lock_guard<std::mutex> g(event_lock_);
      peer_gone_ = std::move(callbacks->second);
    }
    if (!mux_ready_) return;
    // Peers that became ready before the callback was installed are reported now, so a late
    // registration misses none of them.
    for (auto& [id, mux] : peers_.mux_ready_peers()) mux_ready_(id, mux);
  });
}

void UdxTransport::send(int32_t target, std::vector<uint8_t> body, int32_t transfer_mode, int32_t channel) {
  Command c;
  c.kind = CommandKind::kSend;
  c.peer_id = target;
  c.data = std::move(body);
  c.transfer_mode = transfer_mode;
  c.channel = channel;
  post_command(std::move(c));
}

// Small reliable packets are written as finished frames straight into the last queued command,
// which saves a command and an allocation for each. Other modes and large bodies go through send
// as commands of their own.
void UdxTransport::send_packet(int32_t target, uint8_t header, const uint8_t* payload, size_t len,
                               int32_t transfer_mode, int32_t channel) {
  size_t body_len = len + 1;
  if (transfer_mode != kModeReliable || body_len >= kLargeFrameBytes) {
    std::vector<uint8_t> body;
    body.reserve(body_len);
    body.push_back(header);
    body.insert(body.end(), payload, payload + len);
    send(target, std::move(body), transfer_mode, channel);
    return;
  }
  bool was_empty;
  {
    std::lock_guard<std::mutex> g(command_lock_);
    was_empty = commands_.empty();
    Command* tail = was_empty ? nullptr : &commands_.back();
    // Only the last command may be extended; reaching further back would move this packet ahead of
    // commands queued in between. The size is tested before appending, so a command can pass
    // kCoalesceFlushBytes by part of one frame.
    if (!tail || tail->kind != CommandKind::kSend || !tail->framed || tail->peer_id != target ||
        tail->data.size() >= kCoalesceFlushBytes) {
      tail = &commands_.emplace_back();
      tail->kind = CommandKind::kSend;
      tail->peer_id = target;
      tail->transfer_mode = kModeReliable;
      tail->channel = channel;
      tail->framed = true;
      tail->data.reserve(kFramedCommandReserve);
    }
    // The length counts the header byte: a 10-byte payload gives body_len 11 and adds 3 + 11 = 14
    // bytes, so two such packets fill 28.
    auto prefix = frame_prefix(body_len);
    tail->data.insert(tail->data.end(), prefix.begin(), prefix.end());
    tail->data.push_back(header);
    tail->data.insert(tail->data.end(), payload, payload + len);
  }
  if (was_empty) _wake();
}

void UdxTransport::disconnect(int32_t peer_id, bool force) {
  Command c;
  c.kind = CommandKind::kDisconnect;
  c.peer_id = peer_id;
  c.force = force;
  post_command(std::move(c));
}

// On an empty queue out is left as it was. The pending count is lowered under the queue's lock and
// is shared by the event queues, so it tells that something waits but not in which queue.
template <class T>
static bool pop_front(std::mutex& lock, std::deque<T>& queue, T* out, std::atomic<size_t>& pending) {
  std::lock_guard<std::mutex> g(lock);
  if (queue.empty()) return false;
  *out = std::move(queue.front());
  queue.pop_front();
  pending.fetch_sub(1, std::memory_order_release);
  return true;
}

bool UdxTransport::pop_connection_event(ConnectionEvent* out) {
  return pop_front(event_lock_, connection_events_, out, events_pending_);
}
bool UdxTransport::pop_found_peer(Key32* out) { return pop_front(event_lock_, found_peers_, out, events_pending_); }
bool UdxTransport::pop_swarm_event(SwarmConnectionEvent* out) {
  return pop_front(event_lock_, swarm_events_, out, events_pending_);
}
bool UdxTransport::pop_dht_result(DhtResult* out) { return pop_front(event_lock_, dht_results_, out, events_pending_); }

size_t UdxTransport::packet_count() const { return queued_packets_.load(std::memory_order_acquire); }

bool UdxTransport::front_packet(PacketInfo* out) const {
  std::lock_guard<std::mutex> g(packet_lock_);
  if (packets_.empty()) return false;
  const IncomingPacket& p = packets_.front();
  *out = PacketInfo{p.sender, p.channel, p.transfer_mode};
  return true;
}

bool UdxTransport::take_packet(std::vector<uint8_t>* payload) {
  bool wake;
  {
    std::lock_guard<std::mutex> g(packet_lock_);
    if (packets_.empty()) return false;
    // The cost must be read before the payload is moved out, since the move hands its buffer over.
    // Capacity is used, not size, because that is the memory the packet really held.
    size_t cost = packets_.front().payload.capacity() + kInboundPacketOverhead;
    *payload = std::move(packets_.front().payload);
    packets_.pop_front();
    queued_packets_.store(packets_.size(), std::memory_order_release);
    wake = _inbound_taken_locked(cost);
  }
  if (wake) _wake();
  return true;
}

// A reader that polls often (once a frame, or in a tight loop) mostly finds nothing: the count
// answers that without the lock, so the network thread is not kept waiting to publish.
size_t UdxTransport::take_packets(PacketQueue* into, PayloadPool* returned) {
  // Enough spent buffers justify taking the lock even with no packet waiting; a smaller lot stays
  // with the caller until a call that takes the lock anyway.
  bool give_back = returned && !returned->empty() && returned->bytes() >= kPayloadReturnBytes;
  if (queued_packets_.load(std::memory_order_acquire) == 0 && !give_back) return 0;
  size_t n;
  bool wake;
  {
    std::lock_guard<std::mutex> g(packet_lock_);
    n = packets_.size();
    into->take_all(packets_);
    queued_packets_.store(0, std::memory_order_release);
    if (returned && !returned->empty()) returned_payloads_.keep_all(*returned);
    // The queue was taken whole, so SIZE_MAX stands for its entire cost in place of a sum over the
    // packets.
    wake = _inbound_taken_locked(SIZE_MAX);
  }
  if (wake) _wake();
  return n;
}

bool UdxTransport::inbound_held() const {
  std::lock_guard<std::mutex> g(packet_lock_);
  return inbound_full_;
}

void UdxTransport::clear_inbound() {
  bool wake;
  {
    std::lock_guard<std::mutex> g(packet_lock_);
    packets_.clear();
    queued_packets_.store(0, std::memory_order_release);
    wake = _inbound_taken_locked(SIZE_MAX);
  }
  if (wake) _wake();
  std::lock_guard<std::mutex> g(event_lock_);
  connection_events_.clear();
  found_peers_.clear();
  dht_results_.clear();
  swarm_events_.clear();
  connect_failures_.clear();
  // Reset under event_lock_ together with the queues, so the count cannot disagree with what they
  // hold.
  events_pending_.store(0, std::memory_order_release);
}

// The key is copied out under the lock, since the network thread may drop the record as soon as
// the lock is free. An unknown id gives nullopt.
std::optional<Key32> UdxTransport::peer_public_key(int32_t peer_id) const {
  std::lock_guard<std::mutex> g(state_lock_);
  const PeerConnection* p = peers_.find(peer_id);
  if (!p) return std::nullopt;
  return p->remote_public_key;
}

std::optional<udx::StreamStats> UdxTransport::peer_stream_stats(int32_t peer_id) const {
  std::lock_guard<std::mutex> g(state_lock_);
  const PeerConnection* p = peers_.find(peer_id);
  if (!p) return std::nullopt;
  return p->stream.stats();
}

std::vector<int32_t> UdxTransport::peer_ids() const {
  std::lock_guard<std::mutex> g(state_lock_);
  return peers_.ids();
}

size_t UdxTransport::half_open_accepts() const {
  std::lock_guard<std::mutex> g(state_lock_);
  return half_open_.size();
}

// May be called from any thread and at any time: sending on a closed async handle is not allowed,
// so loop_ready_ is checked under the lock that shutdown takes before closing it. Outside a run it
// does nothing, and queued work waits for the next start.
void UdxTransport::_wake() {
  std::lock_guard<std::mutex> g(wake_lock_);
  if (loop_ready_) uv_async_send(&async_);
}

// ---- network thread ----

// Starts the network thread and waits until its run is open (socket bound) or has failed.
bool UdxTransport::_launch_network_thread() {
  // Set before the thread exists, because _run_loop takes a false flag as the order to shut down.
  running_.store(true);
  std::promise<int> started;
  std::future<int> result = started.get_future();
  thread_ = std::thread(&UdxTransport::_run_network_thread, this, std::move(started));
  if (result.get() == 0) return true;
  running_.store(false);
  // Joining here leaves thread_ empty, so another start is possible after a failure.
  thread_.join();
  return false;
}

void UdxTransport::_run_network_thread(std::promise<int> started) {
  if (int rc = uv_loop_init(&loop_); rc != 0) {
    started.set_value(rc);
    return;
  }
  int rc;
  {
    std::lock_guard<std::mutex> g(state_lock_);
    rc = _open_run();
    if (rc == 0) _drain_queues();  // work posted before the start runs first
  }
  started.set_value(rc);
  if (rc != 0) {
    // The loop already owns handles when opening fails, so they are closed through the normal
    // shutdown. stopping_ is set by it, which keeps _run_loop from beginning a second one and
    // closing the same handles twice.
    std::lock_guard<std::mutex> g(state_lock_);
    _begin_shutdown();
  }
  _run_loop();
  std::lock_guard<std::mutex> g(state_lock_);
  _teardown();
}

int UdxTransport::_open_run() {
  stopping_ = false;
  socket_closed_ = false;
  next_local_stream_id_ = 1;
  reading_held_ = false;
  {
    std::lock_guard<std::mutex> g(packet_lock_);
    inbound_full_ = false;  // the next publish holds the new run's streams if the queue is still full
    inbound_resume_asked_ = false;
  }
  udx_ = std::make_unique<udx::Instance>(&loop_);
  uv_async_init(&loop_, &async_, &UdxTransport::_on_async);
  async_.data = this;
  {
    std::lock_guard<std::mutex> g(wake_lock_);
    loop_ready_ = true;
  }
  // Both timers are initialised ahead of the socket steps that can fail, because _begin_shutdown
  // closes them and the async handle without asking how far the run got.
  uv_timer_init(&loop_, &tick_timer_);
  tick_timer_.data = this;
  uv_timer_init(&loop_, &direct_timer_);
  direct_timer_.data = this;
  // Set again for every run, since _teardown replaces the acceptor and the dialer with fresh
  // objects.
  acceptor_.set_lookups([this](const IPv4Address& from, const HelloMessage& h) { return _confirmed_by(from, h); },
                        [this](int32_t id) {
                          const PeerConnection* p = peers_.find(id);
                          return p && p->alive();
                        });
  dialer_.set_send_function([this](const std::vector<uint8_t>& d, const IPv4Address& to) { _send_control(d, to); });
  socket_ = std::make_unique<udx::Socket>();
  if (int rc = socket_->init(*udx_); rc != 0) return rc;
  socket_->user_data = this;
  if (int rc = socket_->bind(_local_address(bind_to_port_ ? uint16_t(port_.load()) : 0)); rc != 0) {
    CVP_LOG("[UdxTransport] cannot bind UDP port %d: %s\n", int(port_.load()), uv_strerror(rc));
    return rc;
  }
  port_.store(socket_->port());
  socket_->recv_start(
      [this](udx::Socket&, const uint8_t* d, size_t n, const IPv4Address& from) { _on_datagram(d, n, from); });
  CVP_LOG("[UdxTransport] network thread up on port %d (%s)\n", int(port_.load()), bind_to_port_ ? "server" : "client");
  return 0;
}

// Runs the loop one turn at a time under the state lock and waits for its backend (epoll) without
// the lock, so status queries from the main thread never wait for network events.
void UdxTransport::_run_loop() {
  for (;;) {
    {
      std::lock_guard<std::mutex> g(state_lock_);
      uv_run(&loop_, UV_RUN_NOWAIT);
      // Publishing once after the turn hands over everything the turn received as one batch.
      _publish_packets();
      if (!running_.load() && !stopping_) _begin_shutdown();
      if (stopping_) _advance_shutdown();
      if (!uv_loop_alive(&loop_)) return;
    }
    _wait_for_events();
  }
}

void UdxTransport::_wait_for_events() {
  // The value goes to poll unchanged: 0 means work is due now, -1 means wait without limit, and a
  // positive number is milliseconds. A wake-up sent after the state lock was released is not lost,
  // as it leaves the backend descriptor readable.
  int timeout = uv_backend_timeout(&loop_);
  if (timeout == 0) return;
  pollfd pfd{uv_backend_fd(&loop_), POLLIN, 0};
  while (poll(&pfd, 1, timeout) < 0 && errno == EINTR) {
  }
}

void UdxTransport::_begin_shutdown() {
  stopping_ = true;
  crypto_.stop();  // before the wake-up handle it calls goes
  CVP_LOG("[UdxTransport] stopping: %zu peers, %zu half-open accepts\n", peers_.size(), half_open_.size());
  auto destroy = [](PeerConnection& p) {
    // Streams in other states are left alone; destroy is called for idle and connected ones.
    udx::StreamState s = p.stream.state();
    if (s == udx::StreamState::kIdle || s == udx::StreamState::kConnected) p.stream.destroy();
  };
  peers_.for_each(destroy);
  for (auto& rec : half_open_) destroy(*rec);
  _dht_begin_shutdown();
  // Goes through the setter so that tick_running_ is false as well; a stale true would make the
  // next run's request to start the timer return early.
  _set_tick_running(false);
  uv_close(reinterpret_cast<uv_handle_t*>(&tick_timer_), nullptr);
  uv_close(reinterpret_cast<uv_handle_t*>(&direct_timer_), nullptr);
  {
    std::lock_guard<std::mutex> g(wake_lock_);
    loop_ready_ = false;
  }
  uv_close(reinterpret_cast<uv_handle_t*>(&async_), nullptr);
  if (socket_ && socket_->is_open()) socket_->recv_stop();
}

// The socket can close only once no stream uses it.
void UdxTransport::_advance_shutdown() {
  _dht_advance_shutdown();
  if (socket_closed_ || !socket_) return;
  if (!socket_->is_open()) {
    socket_closed_ = true;
    return;
  }
  // Called again on each turn of a stopping loop, so this simply waits until the last stream has
  // gone.
  if (socket_->stream_count() != 0) return;
  if (socket_->close([this](udx::Socket&) { socket_closed_ = true; }) != 0) socket_closed_ = true;
}

// The loop has no handles left. Records go before the instance their streams were made on.
void UdxTransport::_teardown() {
  _publish_packets();
  pending_writers_.clear();
  for (auto& rec : peers_.take_all()) rec->release_secure_state();
  half_open_.clear();
  retired_.clear();
  socket_.reset();
  udx_.reset();
  // uv_loop_close refuses with an error while handles remain, and the result is kept in
  // closed_cleanly_.
  bool clean = uv_loop_close(&loop_) == 0;
  if (!clean) log::write("[UdxTransport] loop closed with live handles\n");
  closed_cleanly_.store(clean);
  dialer_ = DirectDialer();
  acceptor_ = DirectAcceptor();
  dial_peer_id_ = 0;
  static_keys_ = X25519KeyPair();  // the copy assignment overwrites the secret with zeros
  // Wiped before clear, which sets the size to 0 and would leave nothing for the wipe to cover.
  sodium_memzero(decrypted_.data(), decrypted_.size());
  decrypted_.clear();
  crypto_.stop();
  crypto_results_.clear();
  crypto_buffers_.clear();
  crypto_buffer_bytes_ = 0;
  // Callbacks last for one run; they must be set again before or after the next start.
  mux_ready_ = nullptr;
  {
    std::lock_guard<std::mutex> g(event_lock_);
    peer_gone_ = nullptr;
  }
  CVP_LOG("[UdxTransport] network thread stopped\n");
}

void UdxTransport::_on_async(uv_async_t* handle) {
  auto* self = static_cast<UdxTransport*>(handle->data);
  // After stop has cleared the flag no new work is begun here, and the loop moves on to shutdown.
  if (!self->running_.load()) return;
  self->_drain_queues();
  // libuv may merge several sends into one callback, so every possible reason for the wake-up is
  // served each time.
  self->_take_crypto_results();
  self->_resume_inbound();
}

void UdxTransport::_on_tick(uv_timer_t* timer) {
  auto* self = static_cast<UdxTransport*>(timer->data);
  self->_drain_queues();
  if (!self->dht_running_.load()) return;
  self->_tick_dht();
}

void UdxTransport::_set_tick_running(bool on) {
  if (on == tick_running_) return;
  tick_running_ = on;
  if (on) {
    // Fires at once and then every millisecond.
    uv_timer_start(&tick_timer_, &UdxTransport::_on_tick, 0, 1);
  } else {
    uv_timer_stop(&tick_timer_);
  }
}

// Tasks run before commands, so order holds within each queue but not between them: a command
// posted first can still run after a task posted later. Writes are flushed last, once the whole
// batch has been handled.
void UdxTransport::_drain_queues() {
  _run_tasks();
  _run_commands();
  _flush_pending_writes();
}

void UdxTransport::_run_tasks() {
  {
    std::lock_guard<std::mutex> g(task_lock_);
    // Swapping lets the tasks run without the lock, so a task may call post itself; the new one
    // lands in tasks_ and runs on a later drain.
    task_batch_.swap(tasks_);
  }
  for (Task& t : task_batch_) {
    // Calling an empty std::function would throw, so empty tasks are skipped.
    if (t) t();
  }
  task_batch_.clear();
}

void UdxTransport::_run_commands() {
  {
    std::lock_guard<std::mutex> g(command_lock_);
    command_batch_.swap(commands_);
  }
  for (Command& c : command_batch_) _handle_command(c);
  command_batch_.clear();
}

void UdxTransport::_handle_command(Command& c) {
  switch (c.kind) {
    case CommandKind::kSend:
      _handle_send(c);
      return;
    case CommandKind::kDisconnect:
      _handle_disconnect(c);
      return;
    case CommandKind::kConnect:
      _handle_connect(c);
      return;
    default:
      _handle_dht_command(c);
      return;
  }
}

// Sorts datagrams by length and first byte; one that fits no branch is dropped without an answer.
void UdxTransport::_on_datagram(const uint8_t* data, size_t len, const IPv4Address& from) {
  if (len == 0) return;
  // Masking out 0x10 lets two first bytes through, 0x03 and 0x13, as 0x13 & ~0x10 = 0x03. Shorter
  // datagrams with these bytes fall to the checks below.
  if (len > 3 && (data[0] & ~0x10) == 0x03) {
    _on_dht_datagram(data, len, from);
    return;
  }
  if (len == 1) {
    if (data[0] == 0x00) _on_probe(from);
    return;
  }
  if (is_accept_message(data, len)) _on_accept_message(data, len, from);
}

}  // namespace corvane
