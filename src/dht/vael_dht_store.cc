// VaelDht: the server side of the storage commands and of queries: what a node keeps for others
// and how it answers.
#include <sodium.h>

#include <algorithm>

#include "common/log.h"
#include "dht/announcement.h"
#include "dht/rpc/rpc_log.h"
#include "dht/vael_dht.h"

namespace corvane {

// ---- storage commands ------------------------------------------------------------------------

bool VaelDht::handle_store_request(const DhtRequest& req) {
  switch (req.command) {
    case dht_cmd::kMutablePut:
      _handle_mutable_put(req);
      return false;
    case dht_cmd::kMutableGet:
      return _handle_mutable_get(req);
    case dht_cmd::kImmutablePut:
      _handle_immutable_put(req);
      return false;
    case dht_cmd::kImmutableGet:
      return _handle_immutable_get(req);
    default:
      return false;
  }
}

// Store answers carry the id, no token and no closer nodes: the general answer follows.
void VaelDht::_store_answer(const DhtRequest& req, uint32_t error, const uint8_t* value, size_t len) {
  rpc_->send_response(req.tid, req.from, true, nullptr, nullptr, 0, error, value, len);
}

bool VaelDht::_valid_token(const DhtRequest& req) {
  return req.has_token && rpc_->check_token(req.from, req.token.data());
}

void VaelDht::_handle_mutable_put(const DhtRequest& req) {
  if (!req.has_target || !req.value || !_valid_token(req)) return;
  MutablePutValue v;
  if (!decode_mutable_put(req.value, req.value_len, &v) || blake2b256(v.public_key) != req.target) {
    _store_answer(req, dht_error::kRefused, nullptr, 0);
    return;
  }
  const MutableRecord& r = v.record;
  _store_answer(req, values_.store_mutable(v.public_key, r.seq, r.value.data(), r.value.size(), r.signature), nullptr,
                0);
}

// Gets are answered once, with the value, closer nodes and a token together: a requester keeps
// the first answer, and a bare store answer would leave its walk without the nodes to go on to
// and its put without the token to commit with.
bool VaelDht::_handle_mutable_get(const DhtRequest& req) {
  if (!req.has_target) {
    _store_answer(req, dht_error::kRefused, nullptr, 0);
    return false;
  }
  const uint64_t min_seq = decode_mutable_get_request(req.value, req.value_len);
  const MutableRecord* r = values_.load_mutable(req.target);
  const std::vector<uint8_t> v = r && r->seq >= min_seq ? encode_mutable_get_answer(*r) : std::vector<uint8_t>{};
  _reply_to_query(req, &v);
  return true;
}

void VaelDht::_handle_immutable_put(const DhtRequest& req) {
  if (!req.has_target || !req.value || !_valid_token(req)) return;
  const bool ok = values_.store_immutable(req.target, req.value, req.value_len);
  _store_answer(req, ok ? dht_error::kOk : dht_error::kRefused, nullptr, 0);
}

bool VaelDht::_handle_immutable_get(const DhtRequest& req) {
  if (!req.has_target) {
    _store_answer(req, dht_error::kRefused, nullptr, 0);
    return false;
  }
  std::vector<uint8_t> v;
  values_.load_immutable(req.target, &v);
  _reply_to_query(req, &v);
  return true;
}

// ---- announcements held for others -------------------------------------------------------------

// The answer tells the announcer how it went: 0 held (or dropped, for UNANNOUNCE); 1 with the
// fresh token of the general answer when the token was missing or stale, so that it can commit
// again; 16 for a bad signature.
uint32_t VaelDht::_handle_announcement(const DhtRequest& req) {
  if (!req.has_target || !req.value) return dht_error::kRefused;
  Announcement a;
  // Signed over the node id of the address the announcer sent to, which is what it can know of
  // us (our own id may still be provisional, or belong to another of our addresses). The token
  // binds it to this node: it is ours, for the announcer's address, so a copy taken to another
  // node, whatever `to` it names, fails there.
  const bool token_ok = _valid_token(req);
  const bool ok = token_ok && NodeIdentity::usable(req.to) && decode_announcement(req.value, req.value_len, &a) &&
                  verify_announcement(req.command == dht_cmd::kAnnounce ? ns_.announce : ns_.unannounce, req.target,
                                      node_id_of(req.to), req.token, a, req.value, req.value_len);
  if (!ok) {
    ++stats_.announcements_refused;
    CVP_LOG("[VaelDht] %s from %d.%d.%d.%d:%d not verified (token or signature)\n", dht_command_name(req.command),
            CVP_ADDR(req.from));
    return token_ok ? dht_error::kBadSignature : dht_error::kRefused;
  }
  const Key32& pk = a.peer.public_key;
  if (req.command == dht_cmd::kUnannounce) {
    announcements_.remove(req.target, pk);
    CVP_LOG("[VaelDht] unannounce: dropped %02x%02x%02x%02x under %02x%02x%02x%02x\n", pk[0], pk[1], pk[2], pk[3],
            req.target[0], req.target[1], req.target[2], req.target[3]);
    return dht_error::kOk;
  }
  const AnnounceStoreResult r = announcements_.put(req.target, a.peer, req.from, now_);
  const bool stored = r != AnnounceStoreResult::kRefusedEndpoint && r != AnnounceStoreResult::kRefusedFull;
  ++(stored ? stats_.announcements_stored : stats_.announcements_refused);
  CVP_LOG("[VaelDht] holding %02x%02x%02x%02x under %02x%02x%02x%02x from %d.%d.%d.%d:%d: %s\n", pk[0], pk[1], pk[2],
          pk[3], req.target[0], req.target[1], req.target[2], req.target[3], CVP_ADDR(req.from), to_string(r));
  return stored ? dht_error::kOk : dht_error::kRefused;
}

// ---- the general answer ----------------------------------------------------------------------

bool VaelDht::_own_record_applies(const DhtRequest& req) const {
  // Answering with our own record would tie our key to our address; holders answer for us.
  if (!listening_ || !req.has_target || hide_address_) return false;
  if (req.target == self_target_) return true;
  for (int i = 0; i < topic_count_; ++i) {
    if (topics_[i].active && topics_[i].topic == req.target) return true;
  }
  return false;
}

std::vector<uint8_t> VaelDht::_lookup_answer_value(const DhtRequest& req, bool with_own) {
  PeerRecord peers[LookupAnswer::kMaxPeers];
  int n = 0;
  size_t size = 1;
  if (with_own) {
    peers[n] = _own_record(req.target);
    size += 33 + 6 * static_cast<size_t>(peers[n].relay_count);
    ++n;
  }
  if (req.command == dht_cmd::kLookup) {
    const HeldAnnouncement* held[LookupAnswer::kMaxPeers];
    const int m = announcements_.newest(req.target, now_, held, LookupAnswer::kMaxPeers);
    for (int i = 0; i < m && n < LookupAnswer::kMaxPeers; ++i) {
      const PeerRecord& r = held[i]->record;
      const size_t rsize = 33 + 6 * static_cast<size_t>(r.relay_count);
      if (r.public_key == public_key_) continue;
      if (size + rsize > kMaxAnswerValue) break;
      peers[n++] = r;
      size += rsize;
    }
  }
  if (n == 0) return {};
  return encode_lookup_answer(peers, n);
}

PeerRecord VaelDht::_own_record(const Key32& topic) const {
  PeerRecord me;
  me.public_key = public_key_;
  if (announce_relays) {
    const int n = announce_relays(topic, me.relays, PeerRecord::kMaxRelays);
    me.relay_count = std::clamp(n, 0, PeerRecord::kMaxRelays);
  }
  return me;
}

std::vector<uint8_t> VaelDht::_answer_value(const DhtRequest& req, bool* own) {
  *own = _own_record_applies(req);
  if (!req.has_target) return {};
  if (req.command == dht_cmd::kLookup || req.command == dht_cmd::kAnnounce) return _lookup_answer_value(req, *own);
  PeerRecord me;
  me.public_key = public_key_;
  if (*own) return encode_peer_record(me);
  if (req.command == dht_cmd::kFindPeer) {
    if (const HeldAnnouncement* h = announcements_.find_self(req.target, now_)) return encode_peer_record(h->record);
  }
  return {};
}

void VaelDht::_reply_to_query(const DhtRequest& req, const std::vector<uint8_t>* stored, uint32_t error) {
  RoutingEntry near[DhtRpc::kClosestK];
  IPv4Address closer[DhtRpc::kClosestK];
  const int n = req.has_target ? rpc_->closest(req.target, DhtRpc::kClosestK, near) : 0;
  for (int i = 0; i < n; ++i) closer[i] = near[i].address;
  Key32 token;
  rpc_->make_token(req.from, token.data());
  bool own = false;
  std::vector<uint8_t> value = _answer_value(req, &own);
  if (stored && !stored->empty()) {
    value = *stored;  // what was asked for comes first
    own = false;
  }
  if (own) {
    CVP_LOG("[VaelDht] _reply_to_query: returning own record len=%zu for cmd=%u\n", value.size(), req.command);
  }
  rpc_->send_response(req.tid, req.from, true, &token, closer, n, error, value.data(), value.size());
  sodium_memzero(token.data(), token.size());
}

}  // namespace corvane
