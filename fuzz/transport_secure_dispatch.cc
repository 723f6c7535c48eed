// The transport's dispatch of an encrypted peer's frames, from the handshake phase through the
// header to multiplexer traffic on the engine channel. The first byte picks the peer: a direct
// server's responder waiting for Noise message 1, or a peer whose secret stream was started with
// known keys (as the DHT hand-off starts one). Each further chunk is a frame body given as it
// stands, or first made genuine by the far side (its header, or its encryption of the chunk) and
// then maybe damaged at one byte, so the refusal paths and the deep paths are both reached. The
// transport runs no thread here: its peer's stream is never opened, so every write fails quietly.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "transport/udx_transport.h"

namespace corvane {

struct TransportTestHook {
  static void run(const uint8_t* data, size_t size);
};

void TransportTestHook::run(const uint8_t* data, size_t size) {
  uint8_t send[32], receive[32], hash[64];
  for (int i = 0; i < 32; ++i) send[i] = uint8_t(i), receive[i] = uint8_t(100 + i);
  for (int i = 0; i < 64; ++i) hash[i] = uint8_t(200 + i);

  UdxTransport t;
  t.set_crypto_offload(false);  // no worker thread: everything runs in this call
  PeerConnection peer;
  peer.peer_id = 5;
  peer.phase = PeerPhase::kOpen;
  const bool responder = data[0] & 1;
  if (responder) {
    t.encrypted_ = true;
    t.bind_to_port_ = true;
    t.static_keys_ = X25519KeyPair::from_secret(send);
    t._prepare_noise_responder(peer);
  } else {
    t._start_secret_stream(peer, send, receive, hash, true);
  }
  // The far side: its header for A, and a pull side of its own so that it may encrypt (what A
  // sends is never read here).
  SecretStream far;
  SecretStream::HeaderFrame far_header{}, a_header{};
  far.init_push(receive, hash, false, &far_header);
  SecretStream a_twin;
  a_twin.init_push(send, hash, true, &a_header);
  far.accept_header(a_header.data(), a_header.size(), send, hash, false);

  size_t at = 1;
  while (at + 2 <= size) {
    const uint8_t mode = data[at];
    const size_t len = data[at + 1] < size - at - 2 ? data[at + 1] : size - at - 2;
    at += 2;
    std::vector<uint8_t> body(data + at, data + at + len);
    at += len;
    if ((mode & 3) == 1) body.assign(far_header.begin(), far_header.end());
    if ((mode & 3) == 2) {
      std::vector<uint8_t> frame = far.encrypt_frame(body.data(), body.size());
      if (frame.size() >= kFrameLengthSize) body.assign(frame.begin() + kFrameLengthSize, frame.end());
    }
    if ((mode & 4) && !body.empty()) body[(mode >> 3) % body.size()] ^= 0x01;
    t.dispatch(peer, body.data(), body.size(), (mode & 0x80) ? 0 : 2);
    t._publish_packets();
    t.clear_inbound();
  }
  peer.release_secure_state();
}

}  // namespace corvane

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  corvane::TransportTestHook::run(data, size);
  return 0;
}
