// DhtRpc: learning the own address and claiming the id (see node_identity.h).
#include <sodium.h>

#include "common/hex.h"
#include "common/log.h"
#include "dht/rpc/dht_rpc.h"
#include "dht/rpc/rpc_log.h"

namespace corvane {

void DhtRpc::_learn_from(const IPv4Address& reported, const IPv4Address& reporter, bool request) {
  const bool was = identity_.claimed();
  if (request) identity_.add_request_proof(reported, reporter);
  identity_.add_report(reported, reporter);
  if (!was && identity_.claimed()) _on_claimed();
}

void DhtRpc::_on_claimed() {
  table_.set_own_id(identity_.id());
  const IPv4Address& a = identity_.address();
  CVP_LOG("[DhtRpc] identity: claimed id %s for %d.%d.%d.%d:%d\n", short_hex(identity_.id().data()).c_str(),
          CVP_ADDR(a));
  // Nodes near the new id learn of it from a self query (they keep valid FIND_NODE requesters);
  // it runs once the table has something to walk (_maybe_announce_self).
  self_query_pending_ = true;
  _maybe_announce_self();
}

void DhtRpc::_maybe_announce_self() {
  if (!self_query_pending_ || query_count_ >= kMaxQueries) return;
  bool ready;
  if (!identity_.claimed()) {
    ready = bootstrapped_ && now_ >= self_query_hold_until_;  // a client walks once the hold is over
  } else {
    // A node that bootstrapped walks at once; a bootstrap node (no list) waits for a table to walk.
    ready = bootstrapped_ ? table_.size() > 0 || bootstrap_list_.count() > 0 : table_.size() >= kClosestK;
  }
  if (!ready) return;
  self_query_pending_ = false;
  query(own_id(), true, kCmdFindNode, nullptr, 0);
}

void DhtRpc::_maybe_ask_ping_back(const IPv4Address& responder) {
  if (identity_.claimed() || !send_) return;
  last_responder_ = responder;
  if (now_ < next_ping_back_at_) return;
  next_ping_back_at_ = now_ + ping_back_interval_;
  self_query_hold_until_ = now_ + kSelfQueryHoldMs;
  ping_back_interval_ = std::min(ping_back_interval_ * 2, kPingBackMaxIntervalMs);
  CVP_LOG("[DhtRpc] identity: asking %d.%d.%d.%d:%d for a ping back\n", CVP_ADDR(responder));
  RequestFields f;
  f.tid = take_tid();
  f.to = responder;
  f.internal = true;
  f.command = kCmdRequestPingBack;
  // Name a helper we have never sent to, when the table has one: its ping then proves something.
  uint8_t value[kIPv4AddressWireSize];
  for (int i = 0; i < 16 && table_.size() > 0; ++i) {
    const RoutingEntry* e = table_.entry_at(random32() % table_.size());
    if (e && e->address != responder && identity_.is_stranger(e->address)) {
      CompactState s{0, sizeof value, value};
      encode_ipv4_address(&s, e->address);
      f.value = value;
      f.value_len = sizeof value;
      break;
    }
  }
  // Nodes without the command never answer; that says nothing about their liveness.
  _send_tracked(f, kIdentityTag, false, false);
}

void DhtRpc::_remember_requester(const IPv4Address& from) {
  for (int i = 0; i < recent_count_; ++i) {
    if (recent_requesters_[i] == from) return;
  }
  recent_requesters_[recent_next_] = from;
  recent_next_ = (recent_next_ + 1) % kRecentRequesters;
  if (recent_count_ < kRecentRequesters) ++recent_count_;
}

bool DhtRpc::_pick_helper(const IPv4Address& asker, IPv4Address* helper) {
  // Half the time a recent requester (often a newcomer the asker has not met; clients can help
  // too, their NAT lets our order in), else a far table node (the asker's own walks stay near its
  // id); the other way round when the first finds none.
  if (random32() & 1) return _pick_recent_helper(asker, helper) || _pick_table_helper(asker, helper);
  return _pick_table_helper(asker, helper) || _pick_recent_helper(asker, helper);
}

bool DhtRpc::_pick_recent_helper(const IPv4Address& asker, IPv4Address* helper) {
  const uint32_t start = random32();
  for (int i = 0; i < recent_count_; ++i) {
    const IPv4Address& r = recent_requesters_[(start + static_cast<uint32_t>(i)) % recent_count_];
    if (!NodeIdentity::same_endpoint(r, asker)) {
      *helper = r;
      return true;
    }
  }
  return false;
}

// The farthest from the asker of a few table nodes drawn at random.
bool DhtRpc::_pick_table_helper(const IPv4Address& asker, IPv4Address* helper) {
  const Key32 asker_id = node_id_of(asker);
  const RoutingEntry* best = nullptr;
  for (int i = 0; i < 8 && table_.size() > 0; ++i) {
    const RoutingEntry* e = table_.entry_at(random32() % table_.size());
    if (!e || NodeIdentity::same_endpoint(e->address, asker)) continue;
    if (!best || closer_to(asker_id, best->id, e->id)) best = e;
  }
  if (best) *helper = best->address;
  return best != nullptr;
}

void DhtRpc::_answer_request_ping_back(const DhtRequest& req) {
  send_response(req.tid, req.from, true, nullptr, nullptr, 0, 0, nullptr, 0);
  IPv4Address helper;
  CompactState named = compact_reader(req.value, req.value_len);
  const bool has_named = req.value && decode_ipv4_address(&named, &helper) == 0 && NodeIdentity::usable(helper) &&
                         !NodeIdentity::same_endpoint(helper, req.from);
  if (!has_named && !_pick_helper(req.from, &helper)) return;
  CVP_LOG("[DhtRpc] identity: %d.%d.%d.%d:%d asks for a ping back, helper %d.%d.%d.%d:%d\n", CVP_ADDR(req.from),
          CVP_ADDR(helper));
  uint8_t value[kIPv4AddressWireSize];
  CompactState s{0, sizeof value, value};
  encode_ipv4_address(&s, req.from);
  send_untracked_request(take_tid(), kCmdPingAddress, nullptr, value, sizeof value, helper, nullptr, true);
}

void DhtRpc::_handle_ping_address(const DhtRequest& req) {
  if (now_ >= ping_address_window_ + 1000) {
    ping_address_window_ = now_;
    ping_address_count_ = 0;
  }
  if (ping_address_count_ >= kPingAddressPerSecond) return;
  IPv4Address target;
  CompactState s = compact_reader(req.value, req.value_len);
  if (!req.value || decode_ipv4_address(&s, &target) != 0 || !NodeIdentity::usable(target)) return;
  ++ping_address_count_;
  send_untracked_request(take_tid(), kCmdPing, nullptr, nullptr, 0, target, nullptr, true);
}

}  // namespace corvane
