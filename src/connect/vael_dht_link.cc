#include "connect/vael_dht_link.h"

namespace corvane {

void VaelDhtLink::send_holepunch(const IPv4Address& relay, const std::vector<uint8_t>& value, uint32_t tag) {
  dht_.rpc()->send_request(dht_cmd::kPeerHolepunch, nullptr, value.data(), value.size(), relay, nullptr,
                           /*internal=*/false, static_cast<int32_t>(tag));
}

bool VaelDhtLink::own_address(IPv4Address* out) const {
  const DhtRpc* rpc = dht_.rpc();
  if (!rpc->has_own_address()) return false;
  *out = rpc->own_address();
  return true;
}

}  // namespace corvane
