// VaelDht: joined topics and their schedule, the self announcement and the holder check.
#include <algorithm>

#include "common/log.h"
#include "dht/vael_dht.h"

namespace corvane {

bool VaelDht::_query_room() const { return rpc_ && rpc_->active_query_count() < DhtRpc::kMaxQueries; }

TopicEntry* VaelDht::_find_topic(const Key32& topic) {
  for (int i = 0; i < topic_count_; ++i) {
    if (topics_[i].active && topics_[i].topic == topic) return &topics_[i];
  }
  return nullptr;
}

const TopicEntry* VaelDht::topic(const Key32& t) const {
  for (int i = 0; i < topic_count_; ++i) {
    if (topics_[i].active && topics_[i].topic == t) return &topics_[i];
  }
  return nullptr;
}

// ---- join and leave -----------------------------------------------------------------------------

bool VaelDht::join_topic(const Key32& topic, bool announce, bool lookup) {
  if (!announce && !lookup) return false;
  TopicEntry* e = _find_topic(topic);
  if (!e) {
    if (topic_count_ >= kMaxTopics) return false;
    e = &topics_[topic_count_++];
    *e = TopicEntry{};
    e->topic = topic;
    e->active = true;
  }
  if (announce) ++e->announce_refs;
  if (lookup) ++e->lookup_refs;
  if (e->last_run != 0) return true;
  _run_topic(*e);
  e->last_run = 1;  // the next tick schedules the following run
  return true;
}

void VaelDht::leave_topic(const Key32& topic) {
  TopicEntry* e = _find_topic(topic);
  if (!e) return;
  if (e->announce_refs > 0) --e->announce_refs;
  if (e->lookup_refs > 0) --e->lookup_refs;
  if (e->announce_refs == 0 && e->announcing) {
    unannounce(topic);
    e->announcing = false;
  }
  if (e->announce_refs > 0 || e->lookup_refs > 0) return;
  const int i = static_cast<int>(e - topics_);
  --topic_count_;
  if (i != topic_count_) topics_[i] = topics_[topic_count_];
  topics_[topic_count_] = TopicEntry{};
}

// ---- runs ---------------------------------------------------------------------------------------

void VaelDht::_run_topic(TopicEntry& e) {
  e.retry = TopicRetry::kNone;
  if (e.announce_refs > 0) {
    e.announcing = true;
    e.qid = announce(e.topic);
    e.chain_lookup = e.lookup_refs > 0;
    if (e.qid == 0) e.retry = TopicRetry::kRun;
  } else if (e.lookup_refs > 0) {
    if (e.announcing) {
      unannounce(e.topic);
      e.announcing = false;
    }
    e.qid = lookup(e.topic);
    if (e.qid == 0) e.retry = TopicRetry::kLookup;
  }
}

// A run the query layer refused: tried again once it has room, outside the cadence.
void VaelDht::_retry_topic(TopicEntry& e) {
  if (e.retry == TopicRetry::kRun) {
    _run_topic(e);
    return;
  }
  e.qid = lookup(e.topic);
  e.retry = e.qid ? TopicRetry::kNone : TopicRetry::kLookup;
}

uint64_t VaelDht::_delay(TopicEntry& e, bool force) {
  bool backed_off = false;
  const uint64_t d = topic_schedule::delay(e, force, random_below(topic_schedule::kJitterMs), &backed_off);
  if (backed_off) {
    CVP_DISCOVERY_LOG("[VaelDht] topic %02x%02x%02x%02x: no peers yet, retrying in %llums\n", e.topic[0], e.topic[1],
                      e.topic[2], e.topic[3], static_cast<unsigned long long>(d));
  }
  return d;
}

void VaelDht::_schedule_topics() {
  for (int i = 0; i < topic_count_; ++i) {
    TopicEntry& e = topics_[i];
    if (!e.active) continue;
    if (e.retry != TopicRetry::kNone && _query_room()) _retry_topic(e);
    if (e.next_run == 0) {
      e.next_run = now_ + _delay(e, false);
      e.last_run = now_;
      continue;
    }
    if (now_ < e.next_run) continue;
    if (now_ - e.last_run > (e.next_run - e.last_run) + topic_schedule::kOverdueMs) {
      // Suspended for a while: spread the catch-up instead of running every topic at once.
      e.next_run = now_ + _delay(e, true);
      continue;
    }
    e.last_run = now_;
    _run_topic(e);
    e.next_run = now_ + _delay(e, false);
  }
}

// ---- self announcement ----------------------------------------------------------------------------

void VaelDht::listen() {
  listening_ = true;
  self_target_ = blake2b256(public_key_);
  self_retries_ = 0;
  const uint32_t qid = _announce_self();
  next_holder_check_ = now_ + kHolderCheckMs;
  next_reannounce_ = qid ? now_ + kReannounceMs : now_;  // refused: the next tick tries again
  ++reannounce_count_;
}

uint32_t VaelDht::_announce_self() {
  self_qid_ = announce(self_target_);
  if (self_qid_) self_announced_at_ = now_;
  return self_qid_;
}

bool VaelDht::_self_announce_running() const { return self_qid_ != 0 && rpc_->find_query(self_qid_) != nullptr; }

void VaelDht::_reannounce_self() {
  if (!_query_room()) return;  // stays due
  CVP_DISCOVERY_LOG("[VaelDht] re-announcing self %02x%02x%02x%02x...\n", self_target_[0], self_target_[1],
                    self_target_[2], self_target_[3]);
  if (_announce_self() == 0) return;
  ++reannounce_count_;
  next_reannounce_ = now_ + kReannounceMs;
}

// An announce nobody held (in a young network no node may have claimed its id yet) goes again
// soon, a few times, instead of at the end of its cadence.
void VaelDht::_announce_ended(const QueryInfo& qi) {
  const bool held = qi.commits_accepted > 0;
  TopicEntry* e = nullptr;
  for (int i = 0; i < topic_count_ && !e; ++i) {
    if (topics_[i].active && topics_[i].qid == qi.qid && topics_[i].announcing) e = &topics_[i];
  }
  const bool self = qi.qid == self_qid_ && listening_;
  if (self) self_qid_ = 0;
  if (!self && !e) return;
  int& retries = self ? self_retries_ : e->announce_retries;
  if (held || retries >= topic_schedule::kAnnounceRetries) {
    if (held) retries = 0;
    return;
  }
  const uint64_t now = std::max(now_, rpc_->now());  // queries end in the rpc's tick, before ours
  const uint64_t at = now + topic_schedule::announce_retry_delay(retries++);
  CVP_DISCOVERY_LOG("[VaelDht] announce %02x%02x%02x%02x... held by no node, again in %llums\n", qi.key[0], qi.key[1],
                    qi.key[2], qi.key[3], static_cast<unsigned long long>(at - now));
  if (self) {
    next_reannounce_ = std::min(next_reannounce_, at);
  } else if (e->next_run == 0 || at < e->next_run) {
    if (e->next_run == 0) e->last_run = now;
    e->next_run = at;
  }
}

void VaelDht::_holder_check() {
  auto it = holders_.find(self_target_);
  if (it == holders_.end() || it->second.list.empty()) {
    // Nothing holds our record: announce again, at most every 30 s once the quick retries are
    // spent (the check itself stays due, so it sees the first holders at once).
    if (!_self_announce_running() && now_ >= self_announced_at_ + topic_schedule::kAnnounceRetryMaxMs)
      next_reannounce_ = std::min(next_reannounce_, now_);
    return;
  }
  const int needed = std::min(holders_pinged_, kMinHolderAnswers);
  if (holders_pinged_ > 0 && holders_answered_ < needed) {
    const uint64_t left = next_reannounce_ > now_ ? next_reannounce_ - now_ : 0;
    CVP_DISCOVERY_LOG("[VaelDht] only %d/%d holders answered — re-announcing now instead of in %llums\n",
                      holders_answered_, holders_pinged_, static_cast<unsigned long long>(left));
    next_reannounce_ = now_;
  }
  holders_pinged_ = 0;
  holders_answered_ = 0;
  // The pings also keep our NAT mappings at the holders open, so they can relay to us.
  for (const AnnounceHolder& h : it->second.list) {
    rpc_->ping(h.address, kHolderCheckTag);
    ++holders_pinged_;
  }
  ++holder_checks_;
  next_holder_check_ = now_ + kHolderCheckMs;
}

}  // namespace corvane
