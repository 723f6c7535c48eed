#pragma once

// One active fetch: its holders with their windows, which chunks are missing, which are asked of
// whom and since when, and the scheduler that keeps every holder's window full and moves slow
// requests to idle holders at the end of a fetch. Sends go out through the installed callbacks;
// the transfer itself never talks to a transport.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "overlay/download_file.h"
#include "overlay/transport.h"

namespace vaeloverlay {

struct FetchSettings {
  uint32_t window_override = 0;
  uint64_t stall_timeout_ms = 30000;
  int64_t steal_after_ms = 2000;
};

struct Holder {
  Transport* transport = nullptr;
  uint32_t in_flight = 0;
};

class Transfer {
 public:
  using SendIndices = std::function<void(Transport*, const std::vector<uint64_t>&)>;
  using CapacityOf = std::function<uint32_t(Transport*)>;

  Transfer(std::string content_hash_hex, std::string dest_path, uint64_t now_ms, const FetchSettings& settings);

  // Starts scheduling once the chunk list is known and the file is open.
  void start(const std::vector<uint64_t>& missing_indices, Transport* first_holder, uint64_t now_ms);
  // Adds a holder; answers whether it was new.
  bool add_holder(Transport* t);
  bool has_holder(Transport* t) const;
  void run_scheduler(uint64_t now_ms);
  // A chunk was written (or was already on disk).
  void chunk_accepted(Transport* from, uint64_t index, uint64_t now_ms);
  // A chunk failed the checks; it is asked for again, from another holder where one can serve it.
  void chunk_rejected(Transport* from, uint64_t index, uint64_t now_ms);
  // The transport went away: its requests go back to the pool.
  void remove_holder(Transport* t, uint64_t now_ms);
  // Chunks currently asked of each holder.
  std::map<Transport*, std::vector<uint64_t>> assignments() const;
  // The window of one holder.
  uint32_t window_for(Transport* t) const;

  std::string content_hash_hex;
  std::string dest_path;
  DownloadFile file;
  bool have_table = false;
  uint64_t chunk_count = 0;
  bool awaiting_hashes = true;
  std::vector<Holder> holders;
  std::set<uint64_t> missing;
  std::map<uint64_t, Transport*> assigned;
  std::map<uint64_t, uint64_t> requested_at;
  std::map<Transport*, uint64_t> delivered;
  uint64_t last_progress_ms = 0;
  bool active = false;
  bool stalled = false;
  bool holders_gone = false;
  FetchSettings settings;
  SendIndices send_need;
  SendIndices send_cancel;
  CapacityOf capacity_of;

  // Holders that delivered a bad copy of a chunk; they are not asked for it again while another
  // holder might have a good one.
  std::map<uint64_t, std::set<Transport*>> rejected_by;
  // Identifies this fetch among later ones under the same key.
  uint64_t id = 0;
  // What the file holds, as last reported by its writer (the file itself may be busy on a
  // worker thread).
  uint64_t received_chunks = 0;
  uint64_t received_bytes = 0;
  // Progress reports.
  uint64_t last_report_ms = 0;
  uint64_t last_reported_bytes = UINT64_MAX;

 private:
  Holder* find_holder(Transport* t);
  bool excluded(uint64_t index, Transport* t) const;
  void release(uint64_t index);
  uint32_t fill_window(Holder& h, uint32_t k, uint64_t now_ms, std::vector<uint64_t>* need);
  void move_requests(Holder& h, uint32_t k, uint64_t now_ms, std::vector<uint64_t>* need,
                     std::map<Transport*, std::vector<uint64_t>>* cancels);
};

}  // namespace vaeloverlay
