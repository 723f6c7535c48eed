// Drives a relay's pairing table with requests read from arbitrary bytes (each: a token, a source
// address, a stream id and a role, decoded the way the relay decodes them), splice ends and clock
// steps, and checks its bounds hold and that every accepted end has a relay stream id of its own.
#include <cstddef>
#include <cstdint>
#include <set>
#include <vector>

#include "relay/pairing_table.h"

namespace {

struct Reader {
  const uint8_t* p;
  size_t n;
  uint8_t byte() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  corvane::RelayLimits limits;
  limits.max_pending = 16;
  limits.max_pending_per_host = 3;
  limits.max_splices = 6;
  limits.max_splices_per_host = 2;
  limits.max_spent = 8;
  corvane::RelayPairingTable table(limits, 0x0FFFFFF0);
  Reader r{data, size};
  uint64_t now = 1000;
  while (r.n > 0) {
    const uint8_t op = r.byte();
    corvane::Key32 target{};
    target[0] = r.byte() & 0x1F;
    if (op % 8 == 0) {
      table.finish(target, now);
      continue;
    }
    if (op % 8 == 1) {
      now += r.byte() * 100u;
      table.expire(now);
      continue;
    }
    const uint8_t value[3] = {1, static_cast<uint8_t>(op & 1), static_cast<uint8_t>(r.byte() % 4)};
    corvane::RelayConnectRequest req;
    if (!corvane::decode_relay_connect_request(value, sizeof value, &req)) continue;
    const corvane::IPv4Address from = corvane::IPv4Address::from(10, 0, 0, r.byte() & 7, 5000 + (r.byte() & 3));
    const corvane::PairingDecision d = table.offer({target, from, req.stream_id, req.initiator}, now);
    if (corvane::relay_accepted(d.status) != (d.relay_stream_id != 0)) __builtin_trap();
    if (d.relay_stream_id && (d.relay_stream_id < corvane::RelayPairingTable::kStreamIdFirst ||
                              d.relay_stream_id > corvane::RelayPairingTable::kStreamIdLast))
      __builtin_trap();
    if (table.waiting_count() > limits.max_pending || table.paired_count() > limits.max_splices ||
        table.spent_count() > limits.max_spent || table.waiting_from(from) > limits.max_pending_per_host ||
        table.splices_with(from) > limits.max_splices_per_host)
      __builtin_trap();
  }
  // Live ends never share a relay stream id.
  std::set<uint32_t> ids;
  for (int t = 0; t < 32; ++t) {
    corvane::Key32 target{};
    target[0] = static_cast<uint8_t>(t);
    const corvane::Pairing* p = table.find(target);
    if (!p || p->state == corvane::PairingState::kSpent) continue;
    for (int i = 0; i < p->end_count; ++i) {
      if (!ids.insert(p->ends[i].relay_stream_id).second) __builtin_trap();
    }
  }
  return 0;
}
