#pragma once

// The records that cross between the engine's main thread and the network thread: commands
// (main to network) and events and received packets (network to main).

#include <cstdint>
#include <string>
#include <vector>

#include "encoding/records.h"

namespace corvane {

enum class CommandKind : int32_t {
  kSend = 0,
  kDisconnect = 1,
  kConnect = 2,
  kStartDht = 3,
  kConnectKey = 4,
  kListenDht = 5,
  kAnnounceTopic = 6,
  kLookupTopic = 7,
  kJoinTopic = 8,
  kLeaveTopic = 9,
  kImmutablePut = 10,
  kImmutableGet = 11,
  kMutablePut = 12,
  kMutableGet = 13,
  kSwarmJoin = 14,
  kSwarmLeave = 15,
  kSwarmJoinPeer = 16,
  kSwarmLeavePeer = 17,
};
const char* to_string(CommandKind k);

// Every command carries all fields; those its kind does not use stay zero or empty.
struct Command {
  CommandKind kind = CommandKind::kSend;
  int32_t peer_id = 0;        // Send, Disconnect, Connect
  std::vector<uint8_t> data;  // packet (header byte and payload), topic, hash, key or value
  int32_t transfer_mode = 0;  // Send: 0 unreliable, 1 unreliable ordered, 2 reliable
  int32_t channel = 0;        // Send
  std::string host;           // Connect: dotted IPv4
  int32_t port = 0;           // Connect
  bool force = false;         // Disconnect (carried, not used)
  bool server = false;        // JoinTopic, SwarmJoin
  bool client = false;        // JoinTopic, SwarmJoin
  uint64_t number = 0;        // sequence number; Connect: this side's own peer id
  Key32 key{};                // ConnectKey, SwarmJoinPeer, SwarmLeavePeer, encrypted Connect
  // Send: data holds whole stream frames (3-byte length, header byte, payload), several small
  // reliable packets to the same target queued back to back.
  bool framed = false;
};

struct ConnectionEvent {
  int32_t peer_id = 0;
  bool connected = false;
};

enum class DhtResultKind : int32_t { kImmutablePut = 0, kImmutableGet = 1, kMutablePut = 2, kMutableGet = 3 };

struct DhtResult {
  int32_t kind = 0;
  Key32 key{};
  std::vector<uint8_t> value;
  uint64_t sequence = 0;
  bool flag = false;
};

struct SwarmConnectionEvent {
  int32_t peer_id = 0;
  Key32 public_key{};
  bool is_client = false;
  bool connected = false;
};

struct IncomingPacket {
  std::vector<uint8_t> payload;
  int32_t sender = 0;
  int32_t channel = 0;
  int32_t transfer_mode = 0;
};

}  // namespace corvane
