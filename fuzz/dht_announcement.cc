// The announcement reader and its signature check on arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "dht/announcement.h"
#include "dht/dht_commands.h"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const DhtNamespaces ns = DhtNamespaces::derive();
  Announcement a;
  if (!decode_announcement(data, size, &a)) return 0;
  if (a.has_peer() && a.peer_offset + a.peer_len > size) std::abort();
  const Key32 k{};
  // Random bytes never carry a valid signature over these parts; the check must not misread.
  if (verify_announcement(ns.announce, k, k, k, a, data, size)) std::abort();
  const auto bytes = encode_announcement(a);
  Announcement back;
  if (!decode_announcement(bytes.data(), bytes.size(), &back) || back.flags != a.flags) std::abort();
  return 0;
}
