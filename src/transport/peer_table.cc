/*
 * Keeps the peer records in a map that owns them, and the map's key order gives the ascending
 * results. put, take and take_all pass ownership to the caller instead of freeing a record, so the
 * caller decides when it dies. find, targets and mux_ready_peers lend raw pointers, good only
 * while the record lives.
 */
#include "transport/peer_table.h"

namespace corvane {

PeerConnection* PeerTable::find(int32_t id) const {
  auto it = peers_.find(id);
  return it == peers_.end() ? nullptr : it->second.get();
}

std::unique_ptr<PeerConnection> PeerTable::put(std::unique_ptr<PeerConnection> record) {
  // The record must not be null. A new id creates an empty slot here, so old comes back null.
  std::unique_ptr<PeerConnection>& slot = peers_[record->peer_id];
  std::unique_ptr<PeerConnection> old = std::move(slot);
  slot = std::move(record);
  return old;
}

std::unique_ptr<PeerConnection> PeerTable::take(int32_t id) {
  auto it = peers_.find(id);
  if (it == peers_.end()) return nullptr;
  std::unique_ptr<PeerConnection> rec = std::move(it->second);
  peers_.erase(it);
  return rec;
}

std::vector<std::unique_ptr<PeerConnection>> PeerTable::take_all() {
  std::vector<std::unique_ptr<PeerConnection>> out;
  out.reserve(peers_.size());
  for (auto& [id, rec] : peers_) out.push_back(std::move(rec));
  // The loop left null pointers behind, which other methods would dereference.
  peers_.clear();
  return out;
}

std::vector<PeerConnection*> PeerTable::targets(int32_t target) const {
  std::vector<PeerConnection*> out;
  if (target > 0) {
    if (PeerConnection* p = find(target)) out.push_back(p);
    return out;
  }
  // Widened so that the most negative id has an absolute value too.
  int64_t except = -int64_t(target);
  out.reserve(peers_.size());
  for (const auto& [id, rec] : peers_) {
    // Target -5 skips id 5; the separate test for 0 keeps a record with id 0 included.
    if (target == 0 || id != except) out.push_back(rec.get());
  }
  return out;
}

std::vector<std::pair<int32_t, Protomux*>> PeerTable::mux_ready_peers() const {
  std::vector<std::pair<int32_t, Protomux*>> out;
  for (const auto& [id, rec] : peers_) {
    if (rec->mux && rec->engine_channel_open) out.emplace_back(id, rec->mux.get());
  }
  return out;
}

std::vector<int32_t> PeerTable::ids() const {
  std::vector<int32_t> out;
  out.reserve(peers_.size());
  for (const auto& [id, rec] : peers_) out.push_back(id);
  return out;
}

}  // namespace corvane
