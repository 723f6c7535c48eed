/*
 * Mirrors three in-memory maps into an append-only log so they survive a restart. The put methods
 * change a map first and then append a framed record, while load clears the maps and feeds each
 * good frame back through apply_record. Whatever a put method encodes, the matching read must take
 * in the same order. Without a successful load, puts still change memory but append writes
 * nothing.
 */
#include "overlay/content_index.h"

#include <sodium.h>
#include <unistd.h>

#include <cstring>
#include <functional>

#include "encoding/message.h"
#include "overlay/wire_reader.h"

namespace vaeloverlay {

namespace {

using corvane::encode_message;

// Our own bound: a log larger than this is not read into memory at once.
constexpr long long kMaxLogBytes = 1ll << 34;

void check_of(const uint8_t* body, size_t len, uint8_t out[8]) { crypto_generichash(out, 8, body, len, nullptr, 0); }

// Building the value byte by byte keeps the log format independent of host byte order and
// alignment. The casts come first so that the shifts are unsigned.
uint32_t load_u32le(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

const uint8_t* as_bytes(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }

bool read_whole(FILE* f, std::vector<uint8_t>* out) {
  if (std::fseek(f, 0, SEEK_END) != 0) return false;
  long long size = std::ftell(f);
  if (size < 0 || size > kMaxLogBytes || std::fseek(f, 0, SEEK_SET) != 0) return false;
  out->resize(static_cast<size_t>(size));
  return size == 0 || std::fread(out->data(), 1, out->size(), f) == out->size();
}

// Cuts the log to its good prefix in place: a process killed meanwhile leaves either the whole
// log or the prefix, never a log emptied for rewriting.
bool cut_to(const std::string& path, size_t len) { return ::truncate(path.c_str(), static_cast<off_t>(len)) == 0; }

// Takes the fields in the order put_entry writes them after the key; swapping two lines here would
// misread existing logs.
IndexEntry read_entry(WireReader& r) {
  IndexEntry e;
  e.content_hash = r.text();
  e.size = r.varint();
  e.reserved = r.varint();
  e.reserved_flag1 = r.u8() != 0;
  e.reserved_flag2 = r.u8() != 0;
  e.path = r.text();
  return e;
}

std::vector<ChunkSpan> read_chunk_list(WireReader& r) {
  std::vector<ChunkSpan> list;
  const uint64_t count = r.varint();
  // The count comes from the record itself, so the loop also ends when the bytes run out, and no
  // memory is reserved from it.
  for (uint64_t i = 0; i < count && !r.at_end(); ++i) {
    ChunkSpan s;
    s.hash_hex = r.text();
    s.offset = r.varint();
    s.length = r.varint();
    list.push_back(std::move(s));
  }
  return list;
}

}  // namespace

std::vector<uint8_t> index_frame(const std::vector<uint8_t>& body) {
  std::vector<uint8_t> frame(kIndexFrameHeader + body.size());
  const uint32_t n = static_cast<uint32_t>(body.size());
  // Low byte first, to match load_u32le: a 300-byte body stores 44, 1, 0, 0 and yields a 312-byte
  // frame.
  for (int i = 0; i < 4; ++i) frame[i] = static_cast<uint8_t>(n >> (8 * i));
  check_of(body.data(), body.size(), frame.data() + 4);
  if (!body.empty()) std::memcpy(frame.data() + kIndexFrameHeader, body.data(), body.size());
  return frame;
}

size_t walk_index_frames(const uint8_t* data, size_t len, const std::function<void(const uint8_t*, size_t)>& apply) {
  size_t pos = 0;
  while (len - pos >= kIndexFrameHeader) {
    const uint32_t body_len = load_u32le(data + pos);
    // pos never passes len, so the subtractions cannot wrap. With len 40 and a first body of 10,
    // pos becomes 22 and 6 body bytes can remain; a stated length of 20 then ends the walk at 22.
    if (body_len > len - pos - kIndexFrameHeader) break;
    const uint8_t* body = data + pos + kIndexFrameHeader;
    uint8_t check[8];
    check_of(body, body_len, check);
    if (std::memcmp(check, data + pos + 4, 8) != 0) break;
    if (apply) apply(body, body_len);
    pos += kIndexFrameHeader + body_len;
  }
  return pos;
}

ContentIndex::~ContentIndex() { close(); }

void ContentIndex::close() {
  if (log_file_) std::fclose(log_file_);
  log_file_ = nullptr;
}

bool ContentIndex::load(const std::string& log_path) {
  close();
  entries.clear();
  chunk_lists.clear();
  strings.clear();
  discarded_bytes_ = 0;
  log_path_ = log_path;
  if (FILE* f = std::fopen(log_path.c_str(), "rb")) {
    std::vector<uint8_t> log;
    const bool complete = read_whole(f, &log);
    std::fclose(f);
    if (complete) replay(log);
  }
  // Opening comes after replay's cut, because a frame appended behind a damaged one would never be
  // reached by walk_index_frames.
  log_file_ = std::fopen(log_path.c_str(), "ab");
  return log_file_ != nullptr;
}

void ContentIndex::replay(const std::vector<uint8_t>& log) {
  const size_t good =
      walk_index_frames(log.data(), log.size(), [this](const uint8_t* body, size_t n) { apply_record(body, n); });
  if (good == log.size()) return;
  discarded_bytes_ = log.size() - good;
  cut_to(log_path_, good);
}

void ContentIndex::apply_record(const uint8_t* body, size_t len) {
  WireReader r(body, len);
  const uint8_t type = r.u8();
  switch (static_cast<IndexRecord>(type)) {
    case IndexRecord::kPutEntry: {
      std::string key = r.text();
      // The key is read in its own statement because an assignment evaluates its right side first:
      // entries[r.text()] = read_entry(r) would consume the entry before the key.
      entries[key] = read_entry(r);
      break;
    }
    case IndexRecord::kRemoveEntry: {
      std::string key = r.text();
      entries.erase(key);
      // Removing an entry also removes the list under "p:" plus its key; lists under "h:" plus a
      // hash are left alone.
      chunk_lists.erase("p:" + key);
      break;
    }
    case IndexRecord::kChunkList: {
      std::string key = r.text();
      chunk_lists[key] = read_chunk_list(r);
      break;
    }
    case IndexRecord::kDropChunkList:
      chunk_lists.erase(r.text());
      break;
    case IndexRecord::kSetString: {
      std::string a = r.text();
      strings[a] = r.text();
      break;
    }
    default:
      break;
  }
}

void ContentIndex::append(IndexRecord type, const std::vector<uint8_t>& payload) {
  if (!log_file_) return;
  std::vector<uint8_t> body(1 + payload.size());
  body[0] = static_cast<uint8_t>(type);
  if (!payload.empty()) std::memcpy(body.data() + 1, payload.data(), payload.size());
  std::vector<uint8_t> frame = index_frame(body);
  if (std::fwrite(frame.data(), 1, kIndexFrameHeader, log_file_) != kIndexFrameHeader) return;
  const size_t rest = frame.size() - kIndexFrameHeader;
  if (rest && std::fwrite(frame.data() + kIndexFrameHeader, 1, rest, log_file_) != rest) return;
  std::fflush(log_file_);
}

// The pointer leads into chunk_lists: it survives a rehash, but load invalidates it and
// put_chunk_list for the same hash replaces what it shows. Null means no list is stored.
const std::vector<ChunkSpan>* ContentIndex::find_chunk_list(const std::string& hash_hex) const {
  auto it = chunk_lists.find(std::string(kChunkListPrefix) + hash_hex);
  return it == chunk_lists.end() ? nullptr : &it->second;
}

void ContentIndex::put_chunk_list(const std::string& hash_hex, std::vector<ChunkSpan> list) {
  const std::string key = std::string(kChunkListPrefix) + hash_hex;
  auto payload = encode_message([&](auto& w) {
    w.buffer(as_bytes(key), key.size());
    w.uint(list.size());
    for (const ChunkSpan& s : list) {
      w.buffer(as_bytes(s.hash_hex), s.hash_hex.size());
      w.uint(s.offset);
      w.uint(s.length);
    }
  });
  // The move must follow the encoding, which still reads the list.
  chunk_lists[key] = std::move(list);
  append(IndexRecord::kChunkList, payload);
}

void ContentIndex::put_entry(const std::string& key, const IndexEntry& e) {
  entries[key] = e;
  auto payload = encode_message([&](auto& w) {
    w.buffer(as_bytes(key), key.size());
    w.buffer(as_bytes(e.content_hash), e.content_hash.size());
    w.uint(e.size);
    w.uint(e.reserved);
    w.uint8(e.reserved_flag1 ? 1 : 0);
    w.uint8(e.reserved_flag2 ? 1 : 0);
    w.buffer(as_bytes(e.path), e.path.size());
  });
  append(IndexRecord::kPutEntry, payload);
}

bool ContentIndex::resolve(const std::string& hash_hex, ContentLocation* out) const {
  auto it = entries.find(std::string(kMirrorPrefix) + hash_hex);
  // An entry without a path counts as not found, and out is then left untouched. A caller that
  // only asks whether the hash resolves may pass null.
  if (it == entries.end() || it->second.path.empty()) return false;
  if (out) *out = ContentLocation{it->second.path, it->second.size};
  return true;
}

}  // namespace vaeloverlay
