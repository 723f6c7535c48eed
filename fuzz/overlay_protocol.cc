// A stream of peer messages into a protocol engine that is fetching one content and serving
// another: no input may crash it or make it read past a message. Each input is a sequence of
// (id byte, 2-byte length, payload) records from one of two peers.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "overlay/hashing.h"
#include "overlay/protocol.h"

using namespace vaeloverlay;

namespace {

class SinkTransport : public Transport {
 public:
  bool send(uint8_t, std::vector<uint8_t>) override { return (++sends_ % 5) != 0; }
  std::string name() const override { return "fuzz"; }
  uint32_t capacity_hint() const override { return 0; }

 private:
  unsigned sends_ = 0;
};

struct World {
  World() {
    char tmpl[] = "/tmp/overlay-fuzz-XXXXXX";
    dir = mkdtemp(tmpl);
    served = dir + "/served.bin";
    std::string bytes(64 * 1024, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
    std::ofstream(served, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    served_hash = content_hash_of(served);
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  World& w = world();
  ContentIndex index;
  Protocol engine(&index);
  engine.settings().max_pending_hashes = 5000;
  SinkTransport a, b;
  engine.tick(1000);
  engine.add_transport(&a);
  engine.add_transport(&b);
  engine.serve(w.served_hash, w.served);
  // The fetch asks for the content hash the fuzzer's chunk lists will most often name.
  engine.fetch(std::string(64, '0'), w.dir + "/fetched.bin");
  uint64_t now = 1000;
  size_t pos = 0;
  while (pos + 3 <= size) {
    const uint8_t id = data[pos];
    const size_t len = std::min<size_t>(data[pos + 1] | (data[pos + 2] << 8), size - pos - 3);
    std::vector<uint8_t> payload(data + pos + 3, data + pos + 3 + len);
    pos += 3 + len;
    Transport* from = (id & 0x80) ? &b : &a;
    engine.dispatch(from, id & 0x0F, std::move(payload));
    if (id & 0x40) engine.on_drain(from);
    if (id & 0x20) engine.tick(now += 700);
  }
  engine.remove_transport(&a);
  engine.tick(now + 100000);
  return 0;
}
