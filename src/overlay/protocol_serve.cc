// The serving half of the protocol engine.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "common/log.h"
#include "overlay/file_io.h"
#include "overlay/protocol.h"

namespace vaeloverlay {

namespace {

// Our bounds on what one peer can make us hold: queued chunk indices and requests, and remembered
// cancels.
constexpr size_t kMaxQueuedIndices = 1u << 20;
// The two limits cover different shapes of load: many small requests hit this one, a few huge ones
// hit the index limit.
constexpr size_t kMaxQueuedJobs = 4096;
constexpr size_t kMaxCancelled = 1u << 16;
// Chunks in our lists are at most 4 MiB; anything far larger is not read into memory.
constexpr uint64_t kMaxServedChunk = 64ull << 20;

}  // namespace

// Records the file in the index under its mirror name and makes sure a chunk list exists, so a
// later request need not chunk the file first. An existing list for the hash is kept. A missing
// file is reported through on_failed; a missing index ends the call silently.
void Protocol::serve_now(const std::string& hash, const std::string& path) {
  uint64_t size = 0;
  if (!regular_file_size(path.c_str(), &size)) {
    if (on_failed) on_failed(hash, "serve: no such file: " + path);
    return;
  }
  if (!index_) return;
  index_->put_entry(std::string(kMirrorPrefix) + hash, IndexEntry{hash, size, 0, false, false, path});
  if (!index_->find_chunk_list(hash)) {
    std::vector<ChunkSpan> list = chunk_file(path, size);
    if (!list.empty()) index_->put_chunk_list(hash, std::move(list));
  }
}

// Answers true once the chunk list has been handed to the transport, even if the transport then
// asked us to wait. False means nothing was sent, and handle_content_request() may park the
// request for another try.
bool Protocol::attempt_serve(Transport* t, const std::string& hash) {
  // A peer whose stream asked us to wait gets its list once the stream drains (the request waits
  // with the parked ones), so its requests cannot pile lists up in front of a stream it does not
  // read.
  if (blocked_.count(t)) return false;
  ContentLocation loc;
  const bool resolved = resolver && resolver(hash, &loc);
  VO_LOG("contentRequest for %.12s arrived; source resolved=%s path=%s\n", hash.c_str(), resolved ? "YES" : "NO",
         resolved ? loc.path.c_str() : "-");
  if (!resolved || !index_) return false;
  uint64_t size = loc.size;
  // A size of 0 from the resolver counts as unknown, so the file itself is asked.
  if (size == 0 && !regular_file_size(loc.path.c_str(), &size)) return false;
  const std::vector<ChunkSpan>* list = index_->find_chunk_list(hash);
  if (!list) {
    std::vector<ChunkSpan> computed = chunk_file(loc.path, size);
    if (computed.empty()) return false;
    index_->put_chunk_list(hash, std::move(computed));
    list = index_->find_chunk_list(hash);
  }
  const std::string key = transfer_key(hash);
  // The path is shared by all peers under the key, while the right to ask for chunks is kept per
  // peer. handle_chunk_need() requires both, so they are recorded before the list goes out.
  served_[key] = loc.path;
  served_keys_[t].insert(key);
  VO_LOG("serving %.12s: %zu chunks advertised\n", hash.c_str(), list->size());
  std::vector<msg::ChunkInfo> infos(list->size());
  for (size_t i = 0; i < list->size(); ++i) {
    infos[i] = msg::ChunkInfo{hash_from_text((*list)[i].hash_hex), (*list)[i].length};
  }
  bool taken = true;
  for (auto& m : encode_chunk_hashes(key, size_class_of(size), infos, settings_.hashes_per_message)) {
    // send_to() stands left of the && so that it still runs after an earlier message answered
    // false.
    taken = send_to(t, msg::kChunkHashes, std::move(m)) && taken;  // a list goes out whole
  }
  if (!taken) blocked_.insert(t);
  return true;
}

void Protocol::handle_content_request(Transport* t, const uint8_t* data, size_t len) {
  const msg::ContentRequest m = decode_content_request(data, len);
  const std::string hash = hash_hex(m.hash);
  if (attempt_serve(t, hash)) return;
  // A repeated request does not add a second entry, and the first one keeps its deadline.
  for (const ParkedRequest& p : parked_) {
    if (p.transport == t && p.content_hash == hash) return;
  }
  if (parked_.size() >= settings_.park_limit) return;
  parked_.push_back(ParkedRequest{t, hash, now_ms_ + settings_.park_ttl_ms});
  VO_LOG("contentRequest for %.12s parked; %zu waiting\n", hash.c_str(), parked_.size());
}

void Protocol::retry_parked() {
  std::vector<ParkedRequest> keep;
  for (size_t i = 0; i < parked_.size(); ++i) {
    const ParkedRequest p = parked_[i];
    // The attempt comes before the deadline test, so an expired request still gets one last try
    // before it is dropped.
    if (attempt_serve(p.transport, p.content_hash) || now_ms_ >= p.deadline_ms) continue;
    keep.push_back(p);
  }
  parked_.swap(keep);
}

// Queues the wanted chunks as one job and starts sending. A request without rights, a served path
// or a chunk list is dropped without an answer.
void Protocol::handle_chunk_need(Transport* t, const uint8_t* data, size_t len) {
  msg::ChunkNeed m = decode_chunk_need(data, len);
  auto rights = served_keys_.find(t);
  if (rights == served_keys_.end() || !rights->second.count(m.key)) return;
  auto served = served_.find(m.key);
  if (served == served_.end() || !index_ || !index_->find_chunk_list(std::string(key_hash_part(m.key)))) return;
  if (m.indices.empty()) return;
  size_t& queued = queued_indices_[t];
  auto& queue = jobs_[t];
  // A request is taken whole or not at all: with 1,048,570 indices queued, one for 10 more would
  // reach 1,048,580, above the limit of 1,048,576, and is dropped.
  if (queued + m.indices.size() > kMaxQueuedIndices || queue.size() >= kMaxQueuedJobs) return;
  queued += m.indices.size();
  queue.push_back(ServeJob{m.key, served->second, std::move(m.indices), 0});
  pump(t);
}

// Only notes the indices; pump_job() skips them when it reaches them. Past the limit, further
// cancels are ignored and those chunks are sent anyway.
void Protocol::handle_chunk_cancel(Transport* t, const uint8_t* data, size_t len) {
  msg::ChunkCancel m = decode_chunk_cancel(data, len);
  // Only a key the peer may ask chunks of can have queued chunks to withdraw; remembering others
  // would let it park any number of long keys here.
  auto rights = served_keys_.find(t);
  if (rights == served_keys_.end() || !rights->second.count(m.key)) return;
  auto& set = cancelled_[t];
  for (uint64_t i : m.indices) {
    if (set.size() >= kMaxCancelled) break;
    set.emplace(m.key, i);
  }
}

void Protocol::pump(Transport* t) {
  // The pumping_ mark stops a send that leads back here from starting a second loop over the same
  // queue. A blocked peer keeps its jobs queued.
  if (pumping_.count(t) || blocked_.count(t)) return;
  pumping_.insert(t);
  auto& queue = jobs_[t];
  while (!queue.empty()) {
    ServeJob& job = queue.front();
    const std::vector<ChunkSpan>* list =
        index_ ? index_->find_chunk_list(std::string(key_hash_part(job.key))) : nullptr;
    const int fd = list ? ::open(job.path.c_str(), O_RDONLY | O_CLOEXEC) : -1;
    if (fd >= 0) {
      const bool stopped = pump_job(t, job, *list, fd);
      ::close(fd);
      // The stopped job stays at the front with its cursor advanced, so the next pump resumes it.
      // A job whose list or file is gone falls through and is discarded.
      if (stopped) {
        blocked_.insert(t);
        break;
      }
    }
    // A job's full index count is given back only when the job leaves the queue; the min keeps the
    // unsigned total from wrapping below zero.
    queued_indices_[t] -= std::min(queued_indices_[t], job.indices.size());
    queue.pop_front();
  }
  pumping_.erase(t);
}

// Answers true when the transport wants us to wait, false when the job is used up.
bool Protocol::pump_job(Transport* t, ServeJob& job, const std::vector<ChunkSpan>& list, int fd) {
  auto& cancelled = cancelled_[t];
  while (job.cursor < job.indices.size()) {
    // The cursor moves before the send because a message answered with false still counts as
    // handed over. With indices {4, 7, 9} and false on 7, the cursor is 2 and the next pump goes
    // on with 9.
    const uint64_t i = job.indices[job.cursor++];
    if (i >= list.size()) continue;
    // Erasing spends the cancel, so it skips one queued request and not later ones.
    if (cancelled.erase({job.key, i})) continue;
    const ChunkSpan& span = list[i];
    if (span.length > kMaxServedChunk) continue;
    size_t at = 0;
    std::vector<uint8_t> m = encode_chunk_data_frame(job.key, i, static_cast<size_t>(span.length), &at);
    // The chunk is read straight into the frame at the payload offset. A short read, as from a
    // file that has shrunk, skips the chunk without telling the peer.
    if (pread_full(fd, m.data() + at, static_cast<size_t>(span.length), span.offset) !=
        static_cast<long long>(span.length)) {
      continue;
    }
    if (!send_to(t, msg::kChunkData, std::move(m))) return true;
  }
  return false;
}

size_t Protocol::cancelled_count(Transport* t) const {
  auto it = cancelled_.find(t);
  return it == cancelled_.end() ? 0 : it->second.size();
}

// Drops what is kept per peer. served_ stays, since its paths belong to the content and other
// peers may be using them.
void Protocol::remove_serving(Transport* t) {
  parked_.erase(
      std::remove_if(parked_.begin(), parked_.end(), [t](const ParkedRequest& p) { return p.transport == t; }),
      parked_.end());
  served_keys_.erase(t);
  jobs_.erase(t);
  queued_indices_.erase(t);
  cancelled_.erase(t);
  pumping_.erase(t);
  blocked_.erase(t);
}

}  // namespace vaeloverlay
