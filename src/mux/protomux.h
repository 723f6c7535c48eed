#pragma once

// Protomux: named protocol channels over one ordered, reliable, message-framed stream (the secret
// stream of an encrypted connection). Each side opens the channels it wants by protocol name and
// optional id; a channel is usable once both sides opened it (paired). The multiplexer never
// touches the network: complete frames go to the send function, and the owner feeds complete
// received frames to recv(). Frame layouts: protomux_wire.h. Single-threaded: every call, handler
// and callback runs on the owner's thread, inside recv() or the call that caused it.
//
// Ownership and lifetime
//   - The multiplexer owns its channels. A ProtomuxChannel* from create_channel stays valid until
//     the channel's on_destroy has run AND the outermost multiplexer call that ran it has returned
//     (a handler may close or destroy anything, even its own channel, and return safely). Drop the
//     pointer in on_close or on_destroy: after `ch->close()` returns, `ch` is gone.
//   - Handlers may open, close, send, create channels, destroy() or even delete the multiplexer.
//     Deleting it runs destroy() first (every open channel gets on_close(true) and on_destroy);
//     channel objects still on the call stack are freed only when that stack unwinds, and their
//     methods do nothing once mux() is null.
//   - destroy() closes every channel (on_close(true)); afterwards no channel can be created and
//     received frames are ignored. The owner deletes the multiplexer when it likes.
//
// Bounds against a hostile peer (ProtomuxLimits; a bound that is hit refuses the peer's channel
// with a reject frame, which closes it on the peer's side with on_close(true); nothing is dropped
// silently from a channel that stays open):
//   - max_pending_opens (64): remote opens waiting for a local channel. An open beyond it is
//     refused once its pair handler (if any) has had its chance to create the channel.
//   - max_remote_slots (1024): size of the remote slot table, i.e. channels the peer may have open
//     at once. An open that would grow the table past it is refused.
//   - max_buffered_bytes (4 MiB) and max_slot_buffered_bytes (1 MiB): bytes held for waiting
//     remote opens, total and per open: the open's protocol, id and handshake plus every message
//     queued for it (each counted with kQueuedMessageOverhead). The open whose message or
//     handshake would pass a bound is refused and its queue dropped.
//   - Nested batches are not followed (a batch item that is itself a batch is ignored), so a frame
//     cannot drive the reader's recursion.
//   - The lines invalid opens and rejects cause (written whatever the switches) are written in
//     full for the first kInvalidLinesInFull, then one in kInvalidLineEvery.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "mux/protomux_batch.h"
#include "mux/protomux_channel.h"

namespace corvane {

struct ProtomuxLimits {
  size_t max_pending_opens = 64;
  size_t max_remote_slots = 1024;
  size_t max_buffered_bytes = 4u << 20;
  size_t max_slot_buffered_bytes = 1u << 20;
};

enum class ProtomuxState {
  kAlive,
  kDestroyed,
};
const char* to_string(ProtomuxState state);

class Protomux {
 public:
  // True when the transport took the frame without back-pressure.
  using SendFunction = std::function<bool(const uint8_t* frame, size_t len)>;
  using DrainCallback = std::function<void()>;
  // Called when the peer opens a channel that no local channel awaits.
  using PairHandler = std::function<void(const std::string& protocol, const std::vector<uint8_t>& id)>;

  // What a queued message costs against the bounds besides its payload.
  static constexpr size_t kQueuedMessageOverhead = 48;
  // What a waiting remote open costs besides its protocol, id and handshake.
  static constexpr size_t kPendingOpenOverhead = 64;
  // Invalid open and reject lines: the first ones, then one in this many (our tuning).
  static constexpr uint64_t kInvalidLinesInFull = 64;
  static constexpr uint64_t kInvalidLineEvery = 1024;

  explicit Protomux(SendFunction send = {}, ProtomuxLimits limits = {});
  ~Protomux();
  Protomux(const Protomux&) = delete;
  Protomux& operator=(const Protomux&) = delete;

  void set_send_function(SendFunction send) { send_ = std::move(send); }
  void set_drain_callback(DrainCallback drain) { drain_ = std::move(drain); }
  // The transport calls this when back-pressure clears; runs the drain callback.
  void drain();

  // A new channel, or null when destroyed or when `unique` is set and a channel with the same key
  // is open. If the peer's open for the key is waiting, the channel pairs at once: it reports
  // opened before the caller has set handlers, on_open does not run for it, and messages the peer
  // sent meanwhile are delivered when the caller calls open().
  ProtomuxChannel* create_channel(std::string_view protocol, const std::vector<uint8_t>& id = {},
                                  const std::vector<std::string>& aliases = {}, bool unique = false);

  // Registers (replaces) the handler for remote opens of `protocol` with this exact id; a handler
  // registered without id also catches every id that has no handler of its own.
  void pair(std::string_view protocol, PairHandler handler) { pair(protocol, {}, std::move(handler)); }
  void pair(std::string_view protocol, const std::vector<uint8_t>& id, PairHandler handler);
  void unpair(std::string_view protocol, const std::vector<uint8_t>& id = {});

  // True if a channel with this key is open locally (announced and not closed).
  bool opened(std::string_view protocol, const std::vector<uint8_t>& id = {}) const;
  // The channel opened last under this key, if it is still open; null otherwise.
  ProtomuxChannel* find_channel(std::string_view protocol, const std::vector<uint8_t>& id = {}) const;

  // Batching; nesting allowed. The last uncork writes the batch out.
  void cork();
  void uncork();

  // One received frame. Payloads are handed to handlers without copying.
  void recv(const uint8_t* data, size_t len);
  void recv(const std::vector<uint8_t>& frame) { recv(frame.data(), frame.size()); }

  void destroy();

  ProtomuxState state() const { return destroyed_ ? ProtomuxState::kDestroyed : ProtomuxState::kAlive; }
  bool destroyed() const { return destroyed_; }
  bool corked() const { return cork_depth_ > 0; }
  const ProtomuxLimits& limits() const { return limits_; }
  size_t channel_count() const { return channels_.size(); }
  size_t pending_open_count() const { return pending_opens_; }
  size_t buffered_bytes() const { return buffered_bytes_; }
  size_t remote_slot_count() const;
  size_t local_slot_count() const { return local_.size(); }
  size_t info_count() const { return infos_.size(); }
  // Opens with an id out of order and rejects of ids we never used, so far.
  uint64_t invalid_frames() const { return invalid_frames_; }

 private:
  friend class ProtomuxChannel;
  struct Info;
  struct PendingRemote;
  struct RemoteSlot;
  struct CallScope;
  struct FrameBuffer;
  struct QueuedMessage;

  // Channel operations.
  void _open_channel(ProtomuxChannel& ch, const uint8_t* handshake, size_t len);
  bool _send_message(ProtomuxChannel& ch, uint32_t type, const uint8_t* data, size_t len);
  void _close_local(ProtomuxChannel& ch);
  void _close(ProtomuxChannel& ch, bool remote);
  void _finish_close(ProtomuxChannel& ch, bool remote);
  void _fully_open(ProtomuxChannel& ch, const uint8_t* handshake, size_t len);
  void _deliver_queued(ProtomuxChannel& ch);
  void _deliver(ProtomuxChannel& ch, uint64_t type, const uint8_t* data, size_t len);
  bool _pair_at_creation(ProtomuxChannel& ch, Info& info);
  uint32_t _take_local_id();

  // Receiving.
  void _dispatch(uint64_t channel, const uint8_t* item, size_t len, bool in_batch);
  void _on_control(uint64_t type, const uint8_t* body, size_t len, bool in_batch);
  void _on_message(uint64_t remote_id, uint64_t type, const uint8_t* payload, size_t len);
  void _on_batch(const uint8_t* body, size_t len);
  void _on_open(const uint8_t* body, size_t len);
  bool _accept_remote_id(uint64_t remote_id);
  bool _invalid_line_due();
  void _on_open_waiting(Info& info, uint32_t remote_id, const std::string& protocol, const std::vector<uint8_t>& id,
                        const uint8_t* handshake, size_t handshake_len);
  void _on_open_pairing(Info& info, uint32_t remote_id, const uint8_t* handshake, size_t len);
  void _on_reject(uint64_t local_id);
  void _on_close(uint64_t remote_id);
  void _call_pair_handler(Info& info, uint32_t remote_id, const std::string& protocol, const std::vector<uint8_t>& id);

  // Remote slots and the bounds.
  void _queue_message(uint32_t remote_id, uint64_t type, const uint8_t* payload, size_t len);
  void _refuse(uint32_t remote_id);
  void _reject_all_incoming(Info& info);
  void _drop_pending(uint32_t remote_id);
  void _free_remote_slot(uint32_t remote_id);

  // Infos.
  Info* _find_info(const std::string& key) const;
  Info& _get_or_create_info(std::string_view protocol, const std::vector<uint8_t>& id,
                            const std::vector<std::string>& aliases);
  void _release_if_unused(Info& info);

  // Frames out.
  bool _send_control(const std::vector<uint8_t>& frame);
  bool _send_frame(const uint8_t* frame, size_t len);
  bool _flush_batch();
  bool _make_batch_room();
  void _bury(ProtomuxChannel& ch);
  void _scope_ended();

  SendFunction send_;
  DrainCallback drain_;
  ProtomuxLimits limits_;

  std::vector<ProtomuxChannel*> local_;                           // by local id - 1
  std::vector<uint32_t> free_local_;                              // released indexes; the last one is reused first
  std::vector<RemoteSlot> remote_;                                // by remote id - 1
  std::unordered_map<std::string, std::unique_ptr<Info>> infos_;  // by main key
  std::unordered_map<std::string, Info*> alias_infos_;            // by alias key
  std::unordered_map<std::string, PairHandler> pair_handlers_;
  std::vector<std::unique_ptr<ProtomuxChannel>> channels_;  // live channels, creation order

  ProtomuxBatch batch_;
  uint32_t cork_depth_ = 0;
  bool batch_backpressure_ = false;

  size_t pending_opens_ = 0;
  size_t buffered_bytes_ = 0;
  uint64_t invalid_frames_ = 0;

  // Calls in progress (innermost first). Channels and infos let go of meanwhile are parked until
  // the outermost call returns, so nothing a handler on the stack can reach is freed under it.
  CallScope* scope_ = nullptr;
  std::vector<std::unique_ptr<ProtomuxChannel>> graveyard_;
  std::vector<std::unique_ptr<Info>> released_infos_;

  std::vector<uint8_t> scratch_;  // reused for outgoing frames when no send is in progress
  bool scratch_busy_ = false;
  bool destroyed_ = false;
};

}  // namespace corvane
