#pragma once

// UdxTransport: the network half of one multiplayer peer. It owns a private network thread that
// runs a libuv loop, the UDX instance, the transport's one UDP socket and the peer table. The
// engine's main thread never touches any of that: it posts commands and tasks and drains events
// and received packets.
//
// The loop blocks until something happens (a datagram, a timer, a wake-up), so an idle transport
// costs no CPU. Posting a command or task wakes it through the async handle and the commands run at
// once, in order. The 1 ms tick timer runs only while the DHT is up, the only time its objects need
// it.
//
// Locks. Each queue has its own mutex (task, command, packet, event); the wake lock guards the
// async handle against being closed while another thread sends on it. The state lock is held by the
// network thread for every turn of its loop (every callback: wake-up, tick, socket, streams, UDX's
// own timers) and by the main thread's status queries, so a query never sees a half-made change.
// The network thread waits for events without it. Order: the state lock before any other lock;
// nothing holds two of the others at once.
//
// Direct connections: a client sends HELLO to the server's address (direct_accept.h) and the
// server answers with a stream of its own for that client. The client becomes peer 1 of its
// transport; the server numbers each client by the id the client chose for itself. Encrypted
// starts run Noise XX and the secret stream on that stream (secure_channel.h); the HELLO says
// which mode the client speaks, and a server of the other mode refuses it at once.
//
// Besides the network thread, a transport with encrypted peers may run one crypto worker
// (crypto_worker.h) for large frames; it meets the network thread only in its own queues and
// through the wake-up, and touches no other state.

#include <uv.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "secure/noise_keys.h"
#include "transport/crypto_worker.h"
#include "transport/dht_link.h"
#include "transport/direct_accept.h"
#include "transport/packet_queue.h"
#include "transport/peer_table.h"
#include "transport/secure_channel.h"
#include "transport/transport_records.h"

namespace corvane {

// Our tuning constants.
inline constexpr uint32_t kStreamKeepaliveMs = 10000;
// Frames at least this large go to the stream as their own write instead of being copied into
// the batch of small frames.
inline constexpr size_t kLargeFrameBytes = 4096;
// A batch of small frames is written out once it holds this much.
inline constexpr size_t kCoalesceFlushBytes = 64 * 1024;
// The largest frame body a plain peer sends: the engine's largest packet and its header byte.
inline constexpr size_t kMaxPlainFrameBody = (1u << 20) + 1;
// Returned payload buffers ride along with a take once they add up to this much.
inline constexpr size_t kPayloadReturnBytes = 16 * 1024;
// What a command of framed small packets starts with.
inline constexpr size_t kFramedCommandReserve = 4096;
// Received packets the main thread has not taken may add up to this much (payloads plus
// kInboundPacketOverhead each) before the peers' streams stop being read, so that flow control
// holds the senders back; reading resumes once the main thread has taken the queue below half.
inline constexpr size_t kInboundQueueBytes = 16u << 20;
inline constexpr size_t kInboundPacketOverhead = 64;
// Found peers waiting for the engine: remote nodes answer lookups with them, so an engine that
// stops polling would otherwise keep every answer. Past this many, new ones are dropped.
inline constexpr size_t kMaxQueuedFoundPeers = 4096;
// Frames in a row that fail to decrypt before the connection is ended. A bogus frame is dropped
// and the stream goes on, but a secret stream cannot step over a genuine frame that was damaged:
// after one, every later frame fails too, and the connection would stay open and deaf.
inline constexpr uint32_t kMaxFailedDecrypts = 8;

struct PacketInfo {
  int32_t sender = 0;
  int32_t channel = 0;
  int32_t transfer_mode = 0;
};

class UdxTransport {
 public:
  using Task = std::function<void()>;
  using MuxReadyCallback = std::function<void(int32_t peer_id, Protomux* mux)>;
  using PeerGoneCallback = std::function<void(int32_t peer_id)>;

  UdxTransport();
  ~UdxTransport();
  UdxTransport(const UdxTransport&) = delete;
  UdxTransport& operator=(const UdxTransport&) = delete;

  // ---- main thread ----

  // Binds 0.0.0.0:port (0 = ephemeral) and starts the thread. False if already running or the
  // port cannot be bound (then nothing runs). Returns once the socket is bound, so port() is known.
  bool start_server(int32_t port);
  // Starts the thread on an ephemeral port and connects to host:port as peer 1, announcing
  // own_peer_id (the id this side reports to its engine). False if already running or the socket
  // cannot be made. A failed connection is reported as ConnectionEvent (1, not connected).
  bool start_client(const std::string& host, int32_t port, int32_t own_peer_id);
  // Destroys every stream, ends and joins the thread and releases every peer record. Queues are
  // kept. Harmless when stopped.
  void stop();

  // ---- encrypted direct connections (secure_channel.cc) ----
  // As start_server, proving `keys` (X25519) to clients; only encrypted clients are accepted.
  bool start_server_encrypted(int32_t port, const X25519KeyPair& keys);
  // As start_client, over Noise XX with a fresh key pair; the server must prove
  // server_public_key, or the attempt fails (ConnectionEvent (1, not connected)) without a
  // secret-stream header ever being sent.
  bool start_client_encrypted(const std::string& host, int32_t port, int32_t own_peer_id,
                              const Key32& server_public_key);
  // Whether the current (or last) direct start is encrypted.
  bool encrypted() const { return encrypted_; }
  // Whether large encrypted frames may use the crypto worker (default: on machines with at least
  // four cores, where it runs beside the network thread instead of competing with it).
  void set_crypto_offload(bool on) { crypto_offload_.store(on); }

  void post_command(Command command);
  // Runs the task on the network thread; a task posted before start runs first thing.
  void post(Task task);
  // On the network thread: installs both callbacks and calls the mux-ready one for every peer
  // whose engine channel is already open, in ascending id order.
  void set_mux_callbacks(MuxReadyCallback mux_ready, PeerGoneCallback peer_gone);
  // Command helpers. body = the packet header byte and the payload.
  void send(int32_t target, std::vector<uint8_t> body, int32_t transfer_mode, int32_t channel);
  // The same for the engine's put: small reliable packets queued back to back for one target are
  // framed into one command, so that they cost one allocation and share stream writes.
  void send_packet(int32_t target, uint8_t header, const uint8_t* payload, size_t len, int32_t transfer_mode,
                   int32_t channel);
  void disconnect(int32_t peer_id, bool force);

  // Queue readers, one element per lock.
  bool pop_connection_event(ConnectionEvent* out);
  bool pop_found_peer(Key32* out);
  bool pop_swarm_event(SwarmConnectionEvent* out);
  bool pop_dht_result(DhtResult* out);
  size_t packet_count() const;
  // The oldest queued packet, the one take_packet hands out next.
  bool front_packet(PacketInfo* out) const;
  bool take_packet(std::vector<uint8_t>* payload);
  // Appends every queued packet to *into, oldest first, under one lock; returns how many. Buffers
  // in *returned (payloads the caller is done with) go back to the network thread for reuse.
  size_t take_packets(PacketQueue* into, PayloadPool* returned = nullptr);
  // Whether any event queue may hold something (a cheap check before popping).
  bool events_pending() const { return events_pending_.load(std::memory_order_acquire) != 0; }
  // Drops received packets and events (used when the peer closes).
  void clear_inbound();
  // What the queued packets count against kInboundQueueBytes, and whether reading is held for it.
  size_t queued_packet_bytes() const { return queued_bytes_.load(std::memory_order_acquire); }
  bool inbound_held() const;
  // Unreliable packets dropped because the queue was full.
  uint64_t inbound_dropped() const { return inbound_dropped_.load(std::memory_order_relaxed); }

  // While set, a direct server refuses new clients; connected peers stay.
  void set_refuse_new_connections(bool refuse) { refuse_new_.store(refuse); }
  // How long a direct client waits for the server's answer (tests shorten it).
  void set_connect_timeout_ms(uint64_t ms) { connect_timeout_ms_.store(ms); }

  bool running() const { return running_.load(); }
  bool is_server() const { return bind_to_port_; }
  // The bound port once started.
  int32_t port() const { return port_.load(); }
  bool dht_running() const { return dht_running_.load(); }
  // Whether the last run ended with every handle closed and its loop closed.
  bool last_run_closed_cleanly() const { return closed_cleanly_.load(); }
  bool bootstrapped() const { return bootstrapped_.load(); }

  // Status queries, read under the state lock.
  std::optional<Key32> peer_public_key(int32_t peer_id) const;
  std::optional<udx::StreamStats> peer_stream_stats(int32_t peer_id) const;
  // Where a peer's stream sends (a relay's address for a relayed peer).
  std::optional<IPv4Address> peer_remote_address(int32_t peer_id) const;
  std::vector<int32_t> peer_ids() const;
  size_t half_open_accepts() const;

  // ---- the DHT (udx_transport_dht.cc) ----
  // Stores the identity and the bootstrap list ("a.b.c.d:port"; empty: the default loopback
  // nodes) and brings the DHT up on the transport's socket, starting the thread on an ephemeral
  // port when it is not running. False only when the thread cannot start.
  bool start_dht(const Ed25519KeyPair& identity, std::vector<std::string> bootstrap_nodes);
  // The local host the socket binds at the next start (0.0.0.0 by default), so that a node answers
  // from the address it was asked at. False while running.
  bool set_bind_address(const IPv4Address& host);
  // Relaying, for the next start (false while running): run the relay service for others; connect
  // only through relays and keep our addresses from the peers we meet; the service's bounds.
  bool set_relay_enabled(bool enabled);
  bool set_force_relay(bool enabled);
  bool set_relay_limits(const RelayLimits& limits);
  bool relay_enabled() const { return relay_options_.enabled; }
  bool force_relay() const { return relay_options_.force; }
  // How _init_dht lists the host's interfaces (tests); empty: the real enumeration.
  void set_interface_enumerator(InterfaceEnumerator e) { interface_enumerator_ = std::move(e); }
  // Attempts this node started that ended without a connection (event lock).
  bool pop_connect_failed(ConnectFailedEvent* out);
  // Read under the state lock.
  DhtStatus dht_status() const;
  // The swarm manager's figures, or those of a node without one.
  SwarmStatus swarm_status() const;
  // The connector's attempts, at most 16, in its order; none without a DHT.
  std::vector<ConnectionSnapshot> connection_snapshots() const;
  // The connector's last 16 ended attempts (DhtConnector::finished), oldest first.
  std::vector<ConnectionSnapshot> finished_connection_snapshots() const;
  // How a peer was reached: "direct", "LAN", "consistent punch", "random punch" for DHT peers,
  // "direct" for direct ones, "" for an id not in the table.
  std::string peer_path(int32_t peer_id) const;

 private:
  friend struct TransportTestHook;

  // ---- encrypted connections (secure_channel.cc) ----
  // Starts the secret stream of a peer whose handshake is done: copies the receive key and the
  // handshake hash into the record, sets encrypted and initiator, sends the 56-byte header (stream
  // id and push header) and sets header_sent; the peer's header is then awaited and accepted by
  // dispatch, after which the peer is noise ready, gets its Protomux and opens "godot-rpc", and
  // the engine hears of it (ConnectionEvent, mux-ready callback) when that channel opens. The
  // caller sets remote_public_key and keeps the record alive (phase kOpen); a NoiseHandshake still
  // held by the record is destroyed. Network thread only; the DHT hand-off calls it for a finished
  // IK handshake.
  void _start_secret_stream(PeerConnection& peer, const uint8_t send_key[32], const uint8_t receive_key[32],
                            const uint8_t handshake_hash[64], bool initiator);
  bool _start_server_run(int32_t port);
  bool _start_client_run(const std::string& host, int32_t port, int32_t own_peer_id);
  void _begin_noise_initiator(PeerConnection& peer);
  void _prepare_noise_responder(PeerConnection& peer);
  void _dispatch_encrypted(PeerConnection& peer, const uint8_t* body, size_t len);
  void _handle_noise_message(PeerConnection& peer, NoiseMessageType type, const uint8_t* body, size_t len);
  void _on_handshake_message(PeerConnection& peer, const uint8_t* msg, size_t len);
  void _on_header(PeerConnection& peer, const uint8_t* body, size_t len);
  void _send_handshake_frame(PeerConnection& peer, const std::vector<uint8_t>& msg);
  bool _send_encrypted(PeerConnection& peer, const uint8_t* data, size_t len);
  bool _write_encrypted(PeerConnection& peer, std::vector<uint8_t> frame);
  void _deliver_plaintext(PeerConnection& peer, const uint8_t* data, size_t len);
  bool _offload_crypto(uint32_t pending, size_t len);
  void _post_crypto(PeerConnection& peer, CryptoJobKind kind, const uint8_t* data, size_t len);
  void _take_crypto_results();
  void _finish_crypto_job(PeerConnection& peer, CryptoJob& job);
  bool _count_decrypt(PeerConnection& peer, bool ok);
  std::vector<uint8_t> _take_crypto_buffer();
  void _keep_crypto_buffer(std::vector<uint8_t>* buf);
  void _read_stream(PeerConnection& peer);
  void _on_stream_drain(PeerConnection& peer);
  void _on_noise_ready(PeerConnection& peer);
  void _on_engine_channel_open(PeerConnection& peer);
  void _on_engine_message(PeerConnection& peer, const uint8_t* data, size_t len);
  void _fail_secure(PeerConnection& peer, const char* why);
  void _expire_unready(uint64_t now_ms);
  uint64_t _next_ready_deadline() const;
  bool _is_dial_peer(const PeerConnection& peer) const;

  // ---- the DHT (udx_transport_dht.cc) ----
  friend struct DhtTestHook;
  // A peer the DHT handed over, until the swarm manager has heard of its end.
  struct DhtPeer {
    uint32_t local_stream_id = 0;
    ConnectionPath path = ConnectionPath::kNone;
    bool initiator = false;
    Key32 key{};
  };
  // Our tuning constant: how often birthday sockets of ended peers are looked for.
  static constexpr uint64_t kPunchSocketSweepMs = 1000;
  bool _start_dht_run();
  IPv4Address _local_address(uint16_t port) const;
  void _init_dht();
  int _collect_lan(const IPv4Address& bound, IPv4Address* lan);
  void _wire_dht_link();
  void _push_connect_failed(const Key32& key, const std::string& reason);
  void _handle_dht_key_command(const Command& c);
  void _tick_dht();
  bool _close_idle_punch_sockets();
  void _dht_peer_gone(const PeerConnection& peer);
  void _dht_forget(std::map<int32_t, DhtPeer>::iterator it, bool failed);
  void _dht_sweep_peers();
  void _dht_begin_shutdown();
  void _dht_advance_shutdown();
  void _dht_on_connected(uint32_t id, DhtConnection& c, ConnectionPath path);
  PeerConnection* _dht_create_peer(int32_t peer_id, const DhtConnection& c, udx::Socket* punch);
  bool _dht_take_over(const Key32& key, bool initiator);
  // Network thread (state lock for the queries).
  std::unique_ptr<DhtLink> dht_;
  std::vector<std::unique_ptr<udx::Socket>> punch_sockets_;
  uint64_t next_socket_sweep_ = 0;
  std::map<int32_t, DhtPeer> dht_peers_;
  // Written by the main thread, read by _init_dht.
  std::mutex dht_config_lock_;
  Ed25519KeyPair dht_identity_;
  std::vector<std::string> dht_bootstrap_;
  // Set while stopped, read by the thread it starts.
  IPv4Address bind_host_;
  RelayOptions relay_options_;
  InterfaceEnumerator interface_enumerator_;
  // Event lock.
  std::deque<ConnectFailedEvent> connect_failures_;

  // Thread body and loop.
  bool _launch_network_thread();
  void _run_network_thread(std::promise<int> started);
  int _open_run();
  void _run_loop();
  void _wait_for_events();
  void _begin_shutdown();
  void _advance_shutdown();
  void _teardown();
  void _wake();
  static void _on_async(uv_async_t* handle);
  static void _on_tick(uv_timer_t* timer);
  static void _on_direct_timer(uv_timer_t* timer);
  void _set_tick_running(bool on);
  void _drain_queues();
  void _run_tasks();
  void _run_commands();
  void _handle_command(Command& c);
  void _handle_dht_command(const Command& c);
  void _on_datagram(const uint8_t* data, size_t len, const IPv4Address& from);
  void _on_dht_datagram(const uint8_t* data, size_t len, const IPv4Address& from);
  void _on_probe(const IPv4Address& from);

  // Peers and streams (udx_transport_peers.cc).
  std::unique_ptr<PeerConnection> _make_record(int32_t peer_id, uint32_t local_sid, uint32_t remote_sid,
                                               const IPv4Address& remote, bool connect_now);
  PeerConnection* create_peer(int32_t peer_id, uint32_t local_sid, uint32_t remote_sid, const IPv4Address& remote,
                              bool connect_now);
  void _install(std::unique_ptr<PeerConnection> rec);
  void remove_peer(int32_t peer_id);
  void _retire(std::unique_ptr<PeerConnection> rec);
  void _handle_send(Command& c);
  void send_to_peer(Command& c, PeerConnection& peer, bool last_target);
  void _send_body(PeerConnection& peer, const uint8_t* body, size_t len, int32_t mode);
  void _queue_frame(PeerConnection& peer, std::vector<uint8_t>& body, bool may_move);
  void _queue_frames(PeerConnection& peer, std::vector<uint8_t>& frames, bool may_move);
  void _list_writer(PeerConnection& peer);
  void _flush_peer(PeerConnection& peer);
  void _flush_pending_writes();
  void send_raw_frame(PeerConnection& peer, const uint8_t* body, size_t len);
  void _on_stream_read(PeerConnection* rec, const uint8_t* data, size_t len);
  void _on_stream_message(PeerConnection* rec, const uint8_t* data, size_t len);
  void dispatch(PeerConnection& peer, const uint8_t* body, size_t len, int32_t mode);
  void _on_stream_close(PeerConnection* rec, udx::CloseStatus status);
  void _on_stream_finalize(PeerConnection* rec);
  void report_gone(PeerConnection& peer);
  void _handle_disconnect(const Command& c);
  void _push_connection_event(int32_t peer_id, bool connected);
  void _push_packet(IncomingPacket packet);
  void _publish_packets();
  void _hold_reading(PeerConnection& peer);
  void _resume_inbound();
  bool _inbound_taken_locked(size_t taken_bytes);

  // The direct accept exchange (udx_transport_direct.cc).
  void _handle_connect(const Command& c);
  void _on_accept_message(const uint8_t* data, size_t len, const IPv4Address& from);
  void _on_hello(const HelloMessage& hello, const IPv4Address& from);
  void _accept_client(const HelloMessage& hello, const IPv4Address& from);
  void _on_welcomed();
  void _fail_dial(const char* why);
  void _confirm_accept(PeerConnection* rec);
  void _drop_half_open(PeerConnection* rec);
  std::unique_ptr<PeerConnection> _take_half_open(PeerConnection* rec);
  std::optional<uint32_t> _confirmed_by(const IPv4Address& from, const HelloMessage& hello) const;
  void _send_control(const std::vector<uint8_t>& datagram, const IPv4Address& to);
  void _arm_direct_timer();
  void _direct_timer_fired();
  uint32_t _take_stream_id() { return next_local_stream_id_++; }

  // Callbacks installed by set_mux_callbacks (network thread).
  MuxReadyCallback mux_ready_;
  PeerGoneCallback peer_gone_;

  std::mutex task_lock_;
  std::vector<Task> tasks_;
  std::mutex command_lock_;
  std::vector<Command> commands_;
  // The network thread's batches, swapped with the queues and handed back empty with their
  // capacity, so that posting does not allocate in steady state.
  std::vector<Task> task_batch_;
  std::vector<Command> command_batch_;
  mutable std::mutex packet_lock_;
  PacketQueue packets_;
  std::atomic<size_t> queued_packets_{0};  // packets_.size(), written under packet_lock_
  PayloadPool returned_payloads_;          // guarded by packet_lock_
  // What packets_ counts against inbound_limit_, written under packet_lock_.
  std::atomic<size_t> queued_bytes_{0};
  size_t inbound_limit_ = kInboundQueueBytes;  // guarded by packet_lock_; tests lower it
  bool inbound_full_ = false;                  // guarded by packet_lock_: the queue passed the limit
  bool inbound_resume_asked_ = false;          // guarded by packet_lock_: a wake-up to resume is on its way
  std::atomic<uint64_t> inbound_dropped_{0};
  mutable std::mutex event_lock_;
  std::deque<ConnectionEvent> connection_events_;
  std::deque<Key32> found_peers_;
  std::deque<DhtResult> dht_results_;
  std::deque<SwarmConnectionEvent> swarm_events_;
  // Counts elements in the four event queues.
  std::atomic<size_t> events_pending_{0};
  mutable std::mutex state_lock_;
  std::mutex wake_lock_;
  bool loop_ready_ = false;  // guarded by wake_lock_

  // Per run, owned by the network thread while it runs.
  uv_loop_t loop_{};
  uv_async_t async_{};
  uv_timer_t tick_timer_{};
  uv_timer_t direct_timer_{};
  std::unique_ptr<udx::Instance> udx_;
  std::unique_ptr<udx::Socket> socket_;
  bool stopping_ = false;
  bool socket_closed_ = false;
  bool tick_running_ = false;
  uint32_t next_local_stream_id_ = 1;
  PeerTable peers_;
  // Records out of the table whose stream has not finalized yet, and a server's half-open accepts.
  std::vector<std::unique_ptr<PeerConnection>> retired_;
  std::vector<std::unique_ptr<PeerConnection>> half_open_;
  std::vector<PeerConnection*> pending_writers_;
  // Packets of one stream read, queued for the main thread together at its end.
  std::vector<IncomingPacket> received_;
  size_t received_bytes_ = 0;
  // Network thread: reading of open peers is held until the main thread drains the queue.
  bool reading_held_ = false;
  PayloadPool spare_payloads_;
  DirectDialer dialer_;
  DirectAcceptor acceptor_;
  int32_t dial_peer_id_ = 0;

  std::thread thread_;
  std::atomic<bool> running_{false};
  bool bind_to_port_ = false;
  std::atomic<int32_t> port_{0};
  std::atomic<bool> refuse_new_{false};
  std::atomic<uint64_t> connect_timeout_ms_{kDialTimeoutMs};
  // Direct encrypted mode (the keys arrive with the encrypted starts; set before the thread runs).
  bool encrypted_ = false;
  X25519KeyPair static_keys_;       // a server's own pair; a client's fresh pair for its connection
  Key32 expected_server_key_{};     // a client's
  uint64_t dial_started_ms_ = 0;    // loop time of the client's Connect
  std::vector<uint8_t> decrypted_;  // reused for every received encrypted frame
  CryptoWorker crypto_;             // started on first need, stopped with the run
  std::vector<CryptoJob> crypto_results_;
  std::vector<std::vector<uint8_t>> crypto_buffers_;  // recycled job buffers
  size_t crypto_buffer_bytes_ = 0;
  size_t crypto_in_limit_ = kCryptoMaxInBytes;  // tests lower it
  std::atomic<bool> crypto_offload_{std::thread::hardware_concurrency() >= 4};
  uint64_t next_peer_token_ = 1;
  std::atomic<bool> closed_cleanly_{false};
  std::atomic<bool> dht_running_{false};
  std::atomic<bool> bootstrapped_{false};
};

}  // namespace corvane
