#pragma once

// DhtHandshake, one handshake in progress through the DHT, and the pool of 16 that holds them.
//
// The connector reads these fields when VaelDht reports a completed handshake
// (on_handshake_complete): `id` (also this side's local UDX stream id, and the tag of the
// client's PEER_HANDSHAKE request), `outgoing`, `remote_public_key`, `remote_address` (client: the
// relay its request went to, which is also its hole-punch relay; server: the node the request
// came from, which is the relay in relay mode), `server_address` / `client_address` with their
// flags, `remote_payload`, `holepunch_secret`, `noise_keys` (send key, receive key, 64-byte
// handshake hash), the agreed relay and whether the remote hides its address. Copy what is needed:
// the slot is reclaimed 30 s after it was taken, or sooner when the pool is full and a new
// handshake takes the oldest completed slot. An outgoing slot whose request went unanswered
// through all its retransmissions goes when that is found (VaelDht::on_handshake_failed).
//
// Handshake ids live in a range of their own, [kIdFirst, kIdLast], apart from query ids (which
// count from 1), the connector's tags (0x10000-0x1FFFF) and the holder-check tag, so that a
// response tagged with a handshake id can only answer that handshake's request.

#include <cstdint>
#include <memory>

#include "encoding/records.h"
#include "secure/noise_ik.h"
#include "secure/noise_payload.h"

namespace corvane {

struct DhtHandshake {
  uint32_t id = 0;
  std::unique_ptr<NoiseIK> noise;  // dropped once the handshake completes
  bool outgoing = false;
  Key32 remote_public_key{};
  IPv4Address remote_address;
  int remote_firewall = 0;
  uint8_t holepunch_secret[32] = {};
  uint8_t noise_keys[128] = {};  // send key, receive key, handshake hash
  bool complete = false;
  bool active = false;
  IPv4Address server_address;
  bool has_server_address = false;
  IPv4Address client_address;
  bool has_client_address = false;
  dht_msg::NoisePayload remote_payload;
  bool has_remote_payload = false;
  uint64_t created_at = 0;
  uint16_t request_tid = 0;  // client: the transaction id of its PEER_HANDSHAKE request
  bool answered = false;     // client: an answer to that request came, usable or not
  // The relay both ends agreed on: the relay-through of the server's payload (the server has the
  // last word), read by the client from the reply and kept by the server from its own payload.
  bool has_agreed_relay = false;
  Key32 agreed_relay_key{};
  uint8_t agreed_relay_token[32] = {};
  // The remote set the hide-address bit: its address is not ours to know.
  bool remote_hides_address = false;

  DhtHandshake() = default;
  DhtHandshake(DhtHandshake&&) = default;
  DhtHandshake& operator=(DhtHandshake&&) = default;
  ~DhtHandshake() { wipe(); }

  // Destroys the Noise state and zeroes every field, the secrets with sodium_memzero.
  void wipe();
};

class HandshakePool {
 public:
  static constexpr int kSlots = 16;  // fixed by the protocol
  static constexpr uint32_t kIdFirst = 0x40000001;
  static constexpr uint32_t kIdLast = 0x4FFFFFFF;

  static bool is_handshake_tag(int64_t tag) { return tag >= kIdFirst && tag <= kIdLast; }

  // Clears the next slot and gives it the next id; null when all 16 are in use.
  DhtHandshake* take(bool outgoing, const Key32* remote_key, const IPv4Address& remote, uint64_t now);
  DhtHandshake* find(uint32_t id);
  const DhtHandshake* find(uint32_t id) const;
  // Wipes the slot and moves the last slot in use into its place.
  void release(uint32_t id);

  int count() const { return count_; }
  DhtHandshake& at(int i) { return slots_[i]; }
  const DhtHandshake& at(int i) const { return slots_[i]; }
  uint32_t last_id() const { return counter_ ? kIdFirst - 1 + counter_ : 0; }

 private:
  int index_of(uint32_t id) const;

  DhtHandshake slots_[kSlots];
  int count_ = 0;
  uint32_t counter_ = 0;  // handshakes numbered from 1 within the range
};

}  // namespace corvane
