#pragma once

// The line chat of `listen`, `connect` and `swarm`: every line read from standard input goes to
// every connected peer as one reliable engine packet; every packet received is printed as a line.
// Connections are reported with their path and round-trip time. "/status" prints the links again,
// "/quit" ends the chat.

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "cli/connection_path.h"
#include "cli/line_reader.h"
#include "cli/peer_node.h"

namespace corvane::cli {

struct ChatRules {
  bool quit_on_eof = false;      // the end of standard input ends the chat (after a short linger)
  bool quit_when_alone = false;  // the last peer leaving ends the chat
  double duration_s = 0;         // > 0: end after this long
  std::string fixed_path;        // direct mode: the path every connection takes
  double connect_timeout_s = 0;  // > 0: no peer by then ends the chat with a time-out
  std::string waiting_for;       // what the time-out message names ("peer 1a2b3c4d")
};

class Chat {
 public:
  // Lines queued before any peer is connected, at most.
  static constexpr size_t kMaxQueuedLines = 256;
  // After the end of input, time for the last lines to leave.
  static constexpr double kLingerS = 1.0;
  // Round trips are reported this long after a connection, once the stream has samples.
  static constexpr double kRttDelayS = 1.0;

  Chat(Runtime& rt, PeerNode& peer, ChatRules rules);

  // Runs frames until a rule ends the chat or the user interrupts; the exit code.
  int run();
  // Called once per frame, for the owner's own work (a swarm's status lines).
  std::function<void()> on_frame;

  // Ends the chat with the exit code and the message (a failed connection attempt).
  void fail(const std::string& message, int exit_code = kExitFailure);

  const std::set<int32_t>& peers() const { return peers_; }
  void report_link(int32_t peer);

 private:
  void _on_event(const godot::host::MultiplayerEvent& e);
  std::string _path_of(int32_t peer, const Key32& key);
  void _on_packet(const godot::host::ReceivedPacket& p);
  void _on_line(const std::string& line);
  void _send(const std::string& line);
  void _flush_queue();
  bool _step();

  Runtime& rt_;
  PeerNode& peer_;
  ChatRules rules_;
  InputLines input_;
  PathWatcher paths_;
  std::set<int32_t> peers_;
  std::vector<std::string> queued_;
  std::vector<std::pair<double, int32_t>> rtt_due_;
  double eof_at_ = -1;
  bool quit_ = false;
  int exit_code_ = 0;
  bool had_peer_ = false;
  uint64_t frames_ = 0;
};

}  // namespace corvane::cli
