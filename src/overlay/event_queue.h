#pragma once

// Results of the engine waiting for the main thread. The queue holds up to 4,096 events; beyond
// that progress reports give way (the newest is dropped, or the oldest queued one makes room for
// a result), while fetched and failed results are never dropped.

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

namespace vaeloverlay {

enum class EventKind : uint8_t { kFetched = 0, kFailed = 1, kProgress = 2 };
const char* to_string(EventKind kind);

struct OverlayEvent {
  EventKind kind = EventKind::kFetched;
  std::string content_hash;
  std::string text;  // destination path (fetched) or reason (failed)
  uint64_t received_bytes = 0;
  uint64_t total_bytes = 0;

  static OverlayEvent fetched(std::string hash, std::string path);
  static OverlayEvent failed(std::string hash, std::string reason);
  static OverlayEvent progress(std::string hash, uint64_t received, uint64_t total);
};

constexpr size_t kEventQueueSoftLimit = 4096;

// Safe to use from any thread.
class EventQueue {
 public:
  void push(OverlayEvent e);
  // Takes every queued event, oldest first.
  std::deque<OverlayEvent> take_all();
  size_t size() const;
  uint64_t dropped_progress() const;
  // Both figures under one lock, for a consistent description.
  void snapshot(size_t* size, uint64_t* dropped) const;
  void clear();

 private:
  mutable std::mutex mu_;
  std::deque<OverlayEvent> events_;
  uint64_t dropped_progress_ = 0;
};

}  // namespace vaeloverlay
