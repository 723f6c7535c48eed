// The receive path of the secret stream: a header body of any length, then frames. Each chunk of
// the input is either decrypted as it stands or first made into a genuine frame by the peer and
// then optionally damaged at one byte, so both the refusal and the success paths are exercised.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "secure/secret_stream.h"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  uint8_t send[32], recv[32], hash[64];
  for (int i = 0; i < 32; ++i) send[i] = static_cast<uint8_t>(i), recv[i] = static_cast<uint8_t>(100 + i);
  for (int i = 0; i < 64; ++i) hash[i] = static_cast<uint8_t>(200 + i);

  SecretStream peer, local;
  SecretStream::HeaderFrame peer_header{}, local_header{};
  peer.init_push(recv, hash, false, &peer_header);
  local.init_push(send, hash, true, &local_header);
  peer.accept_header(local_header.data(), local_header.size(), send, hash, false);

  // First chunk: a candidate header of data[0] % 64 bytes; when it is refused, the real one.
  size_t at = 1;
  const size_t header_len = data[0] % 64 < size - at ? data[0] % 64 : size - at;
  const std::vector<uint8_t> header(data + at, data + at + header_len);
  at += header_len;
  if (local.accept_header(header.data(), header.size(), recv, hash, true) != HeaderResult::kAccepted) {
    local.accept_header(peer_header.data(), peer_header.size(), recv, hash, true);
  }

  std::vector<uint8_t> plain;
  while (at + 2 <= size) {
    const uint8_t mode = data[at];
    const size_t len = data[at + 1] < size - at - 2 ? data[at + 1] : size - at - 2;
    at += 2;
    std::vector<uint8_t> body(data + at, data + at + len);
    at += len;
    if (mode & 1) {
      std::vector<uint8_t> frame = peer.encrypt_frame(body.data(), body.size());
      body.assign(frame.begin() + SecretStream::kLengthPrefixSize, frame.end());
      if (mode & 2) body[(mode >> 2) % body.size()] ^= 0x01;
    }
    const DecryptResult r = local.decrypt(body.data(), body.size(), &plain);
    if (r == DecryptResult::kOk && plain.size() + SecretStream::kOverhead != body.size()) __builtin_trap();
  }
  return 0;
}
