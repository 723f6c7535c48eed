// Arbitrary multiplexer frames from a peer whose multiplexer carries our overlay channel, into
// the node's core (engine, index, one OverlayTransport per peer): opens, closes, rejects and
// messages on any channel id, the peer's multiplexer going away and coming back. Nothing may crash
// or read past a frame. Input: records of a 2-byte little-endian length and that many bytes; a
// zero length drops the peer and reports its multiplexer again, a length of 1 destroys the
// multiplexer under the transport and starts a new one.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "mux/protomux.h"
#include "mux/protomux_wire.h"
#include "overlay/hashing.h"
#include "overlay/overlay_core.h"

using namespace corvane;

namespace {

struct World {
  World() {
    char tmpl[] = "/tmp/overlay-channel-fuzz-XXXXXX";
    dir = mkdtemp(tmpl);
    served = dir + "/served.bin";
    std::string bytes(32 * 1024, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 11);
    std::ofstream(served, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    served_hash = vaeloverlay::content_hash_of(served);
  }
  ~World() { std::filesystem::remove_all(dir); }
  std::string dir;
  std::string served;
  std::string served_hash;
};

World& world() {
  static World w;
  return w;
}

std::unique_ptr<Protomux> make_mux(unsigned* sends) {
  // Every fourth send meets back-pressure.
  return std::make_unique<Protomux>([sends](const uint8_t*, size_t) { return (++*sends % 4) != 0; });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  World& w = world();
  auto core = std::make_shared<OverlayCore>(std::make_shared<vaeloverlay::EventQueue>());
  core->create_engine({});
  core->engine->tick(1000);
  core->engine->serve(w.served_hash, w.served);
  core->engine->fetch(std::string(64, 'e'), w.dir + "/never.bin");
  unsigned sends = 0;
  std::unique_ptr<Protomux> mux = make_mux(&sends);
  // The peer's side of our channel is open, as after a normal pairing.
  mux->recv(protomux_wire::encode_open(1, "vael-overlay/v2", {}, nullptr, 0));
  core->udx_add_peer(7, mux.get());
  uint64_t now = 1000;
  size_t at = 0;
  while (at + 2 <= size) {
    const size_t len = data[at] | (size_t{data[at + 1]} << 8);
    at += 2;
    if (len == 0) {
      core->drop_peer(7);
      core->udx_add_peer(7, mux.get());
    } else if (len == 1) {
      mux.reset();
      mux = make_mux(&sends);
      core->udx_add_peer(7, mux.get());
    } else {
      const size_t n = len < size - at ? len : size - at;
      mux->recv(data + at, n);
      at += n;
    }
    core->engine->tick(now += 700);
    mux->drain();
  }
  core->remove_all_transports();
  return 0;
}
