/*
 * Keeps handshakes in progress in a packed array: the slots in use are those below count_. take
 * appends at the end, and release fills the gap with the last slot, so a release can change which
 * handshake a held pointer or index refers to. Look handshakes up again by id afterwards.
 */
#include "dht/handshake_pool.h"

#include <sodium.h>

namespace corvane {

void DhtHandshake::wipe() {
  noise.reset();
  sodium_memzero(holepunch_secret, sizeof holepunch_secret);
  sodium_memzero(noise_keys, sizeof noise_keys);
  sodium_memzero(agreed_relay_token, sizeof agreed_relay_token);
  sodium_memzero(remote_payload.relay_token, sizeof remote_payload.relay_token);
  has_agreed_relay = remote_hides_address = false;
  agreed_relay_key.fill(0);
  id = 0;
  outgoing = complete = active = false;
  remote_public_key.fill(0);
  remote_address = IPv4Address{};
  remote_firewall = 0;
  server_address = client_address = IPv4Address{};
  has_server_address = has_client_address = has_remote_payload = false;
  remote_payload = dht_msg::NoisePayload{};
  created_at = 0;
  request_tid = 0;
  answered = false;
}

DhtHandshake* HandshakePool::take(bool outgoing, const Key32* remote_key, const IPv4Address& remote, uint64_t now) {
  if (count_ >= kSlots) return nullptr;
  DhtHandshake& s = slots_[count_++];
  s.wipe();
  // The counter runs from 1 to 0x0FFFFFFF, giving ids 0x40000001 to 0x4FFFFFFF, then starts again
  // at 1.
  counter_ = counter_ >= kIdLast - kIdFirst + 1 ? 1 : counter_ + 1;
  s.id = kIdFirst - 1 + counter_;
  s.outgoing = outgoing;
  s.remote_address = remote;
  if (remote_key) s.remote_public_key = *remote_key;
  s.active = true;
  s.created_at = now;
  return &s;
}

int HandshakePool::index_of(uint32_t id) const {
  for (int i = 0; i < count_; ++i) {
    if (slots_[i].active && slots_[i].id == id) return i;
  }
  return -1;
}

DhtHandshake* HandshakePool::find(uint32_t id) {
  const int i = index_of(id);
  return i < 0 ? nullptr : &slots_[i];
}

const DhtHandshake* HandshakePool::find(uint32_t id) const {
  const int i = index_of(id);
  return i < 0 ? nullptr : &slots_[i];
}

void HandshakePool::release(uint32_t id) {
  const int i = index_of(id);
  if (i < 0) return;
  slots_[i].wipe();
  --count_;
  if (i != count_) slots_[i] = std::move(slots_[count_]);
  // Moving a slot copies its plain arrays, so the old place still holds the key bytes until this
  // wipe.
  slots_[count_].wipe();
}

}  // namespace corvane
