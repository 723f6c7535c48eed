/*
 * Collects events under one mutex until a caller takes them. At the limit push sheds only progress
 * events, so fetched and failed events stay until take_all or clear and can carry the queue past
 * that limit.
 */
#include "overlay/event_queue.h"

#include <algorithm>

namespace vaeloverlay {

const char* to_string(EventKind kind) {
  switch (kind) {
    case EventKind::kFetched:
      return "fetched";
    case EventKind::kFailed:
      return "failed";
    case EventKind::kProgress:
      return "progress";
  }
  return "?";
}

OverlayEvent OverlayEvent::fetched(std::string hash, std::string path) {
  return OverlayEvent{EventKind::kFetched, std::move(hash), std::move(path), 0, 0};
}

OverlayEvent OverlayEvent::failed(std::string hash, std::string reason) {
  return OverlayEvent{EventKind::kFailed, std::move(hash), std::move(reason), 0, 0};
}

OverlayEvent OverlayEvent::progress(std::string hash, uint64_t received, uint64_t total) {
  return OverlayEvent{EventKind::kProgress, std::move(hash), {}, received, total};
}

void EventQueue::push(OverlayEvent e) {
  std::lock_guard<std::mutex> lock(mu_);
  if (events_.size() >= kEventQueueSoftLimit) {
    if (e.kind == EventKind::kProgress) {
      ++dropped_progress_;
      return;
    }
    // The oldest progress event makes room, so the size stays the same; with none queued, the new
    // event still goes in and the queue grows by one.
    auto oldest = std::find_if(events_.begin(), events_.end(),
                               [](const OverlayEvent& q) { return q.kind == EventKind::kProgress; });
    if (oldest != events_.end()) {
      events_.erase(oldest);
      ++dropped_progress_;
    }
  }
  events_.push_back(std::move(e));
}

std::deque<OverlayEvent> EventQueue::take_all() {
  std::deque<OverlayEvent> out;
  std::lock_guard<std::mutex> lock(mu_);
  // Swapping empties the queue without copying events, which keeps the lock short.
  out.swap(events_);
  return out;
}

size_t EventQueue::size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return events_.size();
}

uint64_t EventQueue::dropped_progress() const {
  std::lock_guard<std::mutex> lock(mu_);
  return dropped_progress_;
}

// Reads both numbers under one lock, so they belong to the same moment; separate calls could
// straddle a push. A null pointer skips that value.
void EventQueue::snapshot(size_t* size, uint64_t* dropped) const {
  std::lock_guard<std::mutex> lock(mu_);
  if (size) *size = events_.size();
  if (dropped) *dropped = dropped_progress_;
}

void EventQueue::clear() {
  std::lock_guard<std::mutex> lock(mu_);
  events_.clear();
}

}  // namespace vaeloverlay
