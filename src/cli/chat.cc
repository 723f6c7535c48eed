/*
 * Runs a line chat as a frame loop: run() calls _step() and then the engine frame until a limit, a
 * rule or the user ends it. Within a step, connection events update peers_ first, then input lines
 * go into queued_, and _flush_queue() sends them if a peer is present, so early lines wait for the
 * first connection. Received packets come in through a handler set in the constructor. A new
 * connection also puts an entry in rtt_due_, from which a later step reports the round trip. quit_
 * and exit_code_ carry an ending from events, commands and fail() back to run().
 */
#include "cli/chat.h"

#include <algorithm>
#include <cstdio>

#include "cli/values.h"
#include "common/hex.h"

namespace corvane::cli {

using godot::host::MultiplayerEvent;

Chat::Chat(Runtime& rt, PeerNode& peer, ChatRules rules) : rt_(rt), peer_(peer), rules_(std::move(rules)) {
  // The handler keeps a pointer to this object, so run() takes it off again before it returns.
  peer_.loop().set_packet_handler([this](const godot::host::ReceivedPacket& p) { _on_packet(p); });
}

int Chat::run() {
  const double start = rt_.now_s();
  const double until = rules_.duration_s > 0 ? start + rules_.duration_s : -1;
  while (!quit_ && !interrupted()) {
    if (until > 0 && rt_.now_s() >= until) break;
    // had_peer_ never goes back to false, so this time-out covers only the wait for the first peer
    // and not a later loss.
    if (!had_peer_ && rules_.connect_timeout_s > 0 && rt_.now_s() - start >= rules_.connect_timeout_s) {
      char secs[32];
      std::snprintf(secs, sizeof secs, "%g", rules_.connect_timeout_s);
      fail(rules_.waiting_for + " not reached within " + secs + " s", kExitTimeout);
      break;
    }
    if (!_step()) break;
    rt_.frame();
  }
  peer_.loop().set_packet_handler({});
  return exit_code_;
}

void Chat::fail(const std::string& message, int exit_code) {
  // The first ending wins: after /quit or an earlier failure, neither the message nor the exit
  // code changes.
  if (quit_) return;
  rt_.out().error(message);
  quit_ = true;
  exit_code_ = exit_code;
}

// One frame's work before the engine frame; false when the chat is over.
bool Chat::_step() {
  if (frames_++ % 8 == 0) paths_.sample(peer_);
  for (const MultiplayerEvent& e : peer_.loop().take_events()) _on_event(e);
  if (!input_.eof()) {
    for (const std::string& line : input_.poll()) _on_line(line);
    // Stamped once, since eof_at_ is the start of the linger that the quit_on_eof rule measures.
    if (input_.eof() && eof_at_ < 0) eof_at_ = rt_.now_s();
  }
  _flush_queue();
  // Erasing moves the next entry into slot i, so i grows only for entries that are kept. A peer
  // that left before its report was due is dropped in silence.
  for (size_t i = 0; i < rtt_due_.size();) {
    if (rt_.now_s() < rtt_due_[i].first) {
      i++;
      continue;
    }
    if (peers_.count(rtt_due_[i].second)) report_link(rtt_due_[i].second);
    rtt_due_.erase(rtt_due_.begin() + long(i));
  }
  if (on_frame) on_frame();
  // Lines still queued hold the chat open past the end of input, so piped text is not lost while
  // the peer is being reached.
  if (rules_.quit_on_eof && eof_at_ >= 0 && queued_.empty() && rt_.now_s() - eof_at_ >= kLingerS) return false;
  // Without had_peer_ the chat would end in its first step, before anyone could connect.
  if (rules_.quit_when_alone && had_peer_ && peers_.empty()) return false;
  return true;
}

void Chat::_on_event(const MultiplayerEvent& e) {
  if (e.kind == MultiplayerEvent::kPeerConnected) {
    peers_.insert(e.peer);
    had_peer_ = true;
    Key32 key = key_of(peer_.call("get_peer_public_key", godot::Array::make(int64_t(e.peer))));
    const std::string path = _path_of(e.peer, key);
    rt_.out().emit(JsonLine("connected").add("peer", e.peer).add("public_key", key_hex(key)).add("path", path),
                   "connected: peer " + std::to_string(e.peer) + " (" + key_short(key) + ") via " + path);
    rtt_due_.emplace_back(rt_.now_s() + kRttDelayS, e.peer);
  } else if (e.kind == MultiplayerEvent::kPeerDisconnected) {
    peers_.erase(e.peer);
    rt_.out().emit(JsonLine("disconnected").add("peer", e.peer), "disconnected: peer " + std::to_string(e.peer));
  } else if (e.kind == MultiplayerEvent::kConnectionFailed || e.kind == MultiplayerEvent::kServerDisconnected) {
    rt_.out().emit(JsonLine(godot::host::to_string(e.kind)), godot::host::to_string(e.kind));
    if (rules_.quit_when_alone) quit_ = true;
  }
}

// The library's own account of the path where it gives one, else what the diagnostics showed.
std::string Chat::_path_of(int32_t peer, const Key32& key) {
  if (!rules_.fixed_path.empty()) return rules_.fixed_path;
  std::string path = peer_path(peer_, peer);
  // The diagnostics name the relay the library's path leaves out.
  const std::string seen = paths_.path_for(key_hex(key));
  if (path == "relayed" && seen.rfind("relayed via ", 0) == 0) return seen;
  return path.empty() ? seen : path;
}

void Chat::report_link(int32_t peer) {
  godot::Dictionary rtt = peer_.call("get_peer_rtt", godot::Array::make(int64_t(peer)));
  Key32 key = key_of(peer_.call("get_peer_public_key", godot::Array::make(int64_t(peer))));
  const std::string path = _path_of(peer, key);
  const int64_t srtt = rtt.get("srtt", -1), min_rtt = rtt.get("min_rtt", -1);
  JsonLine j("link");
  j.add("peer", peer).add("path", path).add("srtt_ms", srtt).add("rttvar_ms", int64_t(rtt.get("rttvar", -1)));
  j.add("min_rtt_ms", min_rtt).add("rto_ms", int64_t(rtt.get("rto", -1)));
  rt_.out().emit(j, "peer " + std::to_string(peer) + ": path " + path + ", rtt " + std::to_string(srtt) + " ms (min " +
                        std::to_string(min_rtt) + " ms)");
}

void Chat::_on_packet(const godot::host::ReceivedPacket& p) {
  JsonLine j("message");
  j.add("peer", p.sender);
  std::string shown;
  if (is_printable_text(p.bytes)) {
    shown.assign(p.bytes.begin(), p.bytes.end());
    j.add("text", shown);
  } else {
    // The text line shows at most 32 bytes, so 40 bytes print as 64 hex digits and "...", while
    // the JSON field holds them all.
    shown = "<" + std::to_string(p.bytes.size()) +
            " bytes: " + to_hex(p.bytes.data(), std::min<size_t>(32, p.bytes.size())) +
            (p.bytes.size() > 32 ? "...>" : ">");
    j.add("hex", to_hex(p.bytes));
  }
  rt_.out().emit(j, "[" + std::to_string(p.sender) + "] " + shown);
}

void Chat::_on_line(const std::string& line) {
  if (line == "/quit") {
    quit_ = true;
  } else if (line == "/status") {
    for (int32_t p : peers_) report_link(p);
    if (peers_.empty()) rt_.out().note("no peer connected");
  } else if (queued_.size() < kMaxQueuedLines) {
    queued_.push_back(line);
  } else {
    rt_.out().error("too many lines waiting for a peer; line dropped");
  }
}

// Lines leave in the order typed. The queue is cleared even when a send fails: _send() reports the
// error and the line is not tried again.
void Chat::_flush_queue() {
  if (peers_.empty() || queued_.empty()) return;
  for (const std::string& l : queued_) _send(l);
  queued_.clear();
}

void Chat::_send(const std::string& line) {
  std::vector<uint8_t> bytes(line.begin(), line.end());
  godot::Error err = peer_.loop().send(0, bytes, godot::MultiplayerPeer::TRANSFER_MODE_RELIABLE, 0);
  if (err != godot::OK) {
    rt_.out().error("cannot send: " + std::string(error_name(err)));
    return;
  }
  rt_.out().emit(JsonLine("sent").add("text", line).add("peers", int64_t(peers_.size())), "");
}

}  // namespace corvane::cli
