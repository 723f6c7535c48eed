#pragma once

// The transport's peers by engine-level id, in ascending id order. At most one record per id:
// putting a record for an id that is present replaces it and hands the old record back.

#include <cstdint>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "transport/peer_connection.h"

namespace corvane {

class PeerTable {
 public:
  PeerConnection* find(int32_t id) const;
  // Inserts or overwrites; returns the record that held the id before, if any.
  std::unique_ptr<PeerConnection> put(std::unique_ptr<PeerConnection> record);
  std::unique_ptr<PeerConnection> take(int32_t id);
  // Empties the table, handing every record back (ascending id).
  std::vector<std::unique_ptr<PeerConnection>> take_all();

  // The records a send target names, ascending: 0 every peer, a negative value every peer but the
  // one with its absolute value, a positive value that peer alone (none if it is absent).
  std::vector<PeerConnection*> targets(int32_t target) const;
  // Peers whose engine channel on their multiplexer is open, ascending, for the mux-ready replay.
  std::vector<std::pair<int32_t, Protomux*>> mux_ready_peers() const;

  template <class F>
  void for_each(F&& f) const {
    for (const auto& [id, rec] : peers_) f(*rec);
  }
  std::vector<int32_t> ids() const;
  size_t size() const { return peers_.size(); }
  bool empty() const { return peers_.empty(); }

 private:
  std::map<int32_t, std::unique_ptr<PeerConnection>> peers_;
};

}  // namespace corvane
