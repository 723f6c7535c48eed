// Decodes arbitrary bytes as a RELAY_CONNECT request and as its answer, re-encodes what reads and
// checks it reads back the same; the input copy makes any read past its end an error.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "relay/relay_messages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> input(data, data + size);
  corvane::RelayConnectRequest req;
  if (corvane::decode_relay_connect_request(input.data(), input.size(), &req)) {
    if (req.stream_id == 0) __builtin_trap();
    const std::vector<uint8_t> bytes = corvane::encode_relay_connect_request(req);
    corvane::RelayConnectRequest again;
    if (!corvane::decode_relay_connect_request(bytes.data(), bytes.size(), &again)) __builtin_trap();
    if (again.initiator != req.initiator || again.stream_id != req.stream_id) __builtin_trap();
  }
  corvane::RelayConnectResponse res;
  if (corvane::decode_relay_connect_response(input.data(), input.size(), &res)) {
    if (corvane::relay_accepted(res.status) != (res.stream_id != 0)) __builtin_trap();
    const std::vector<uint8_t> bytes = corvane::encode_relay_connect_response(res);
    corvane::RelayConnectResponse again;
    if (!corvane::decode_relay_connect_response(bytes.data(), bytes.size(), &again)) __builtin_trap();
    if (again.status != res.status || again.stream_id != res.stream_id) __builtin_trap();
  }
  return 0;
}
