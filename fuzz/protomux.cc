// Arbitrary frames into a multiplexer with two open channels and pair handlers whose handlers close,
// send, create and destroy from inside their calls. Input: frames, each a 2-byte little-endian
// length and that many bytes. The multiplexer must never crash, read past a frame or grow past its
// bounds; what it sends goes to a second multiplexer, which must read it without trouble.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "mux/protomux.h"
#include "mux/protomux_wire.h"

using namespace corvane;

namespace {

ProtomuxLimits small_limits() {
  ProtomuxLimits l;
  l.max_pending_opens = 8;
  l.max_remote_slots = 32;
  l.max_buffered_bytes = 64 * 1024;
  l.max_slot_buffered_bytes = 16 * 1024;
  return l;
}

void check_bounds(const Protomux& m) {
  const ProtomuxLimits& l = m.limits();
  if (m.pending_open_count() > l.max_pending_opens || m.buffered_bytes() > l.max_buffered_bytes ||
      m.remote_slot_count() > l.max_remote_slots) {
    std::abort();
  }
}

struct Harness {
  std::unique_ptr<Protomux> peer = std::make_unique<Protomux>();
  std::unique_ptr<Protomux> mux;
  uint8_t mode = 0;  // steers what pair handlers do

  Harness() {
    mux = std::make_unique<Protomux>(
        [this](const uint8_t* p, size_t n) {
          if (n == 0) std::abort();
          peer->recv(p, n);
          return true;
        },
        small_limits());
    peer->pair("godot-rpc", [](const std::string&, const std::vector<uint8_t>&) {});
    for (const char* name : {"godot-rpc", "vael-overlay/v2"}) {
      ProtomuxChannel* ch = mux->create_channel(name);
      install(ch);
      ch->open();
    }
    for (auto pair : {"godot-rpc", "vael-overlay/v2", "other"}) {
      mux->pair(pair, [this](const std::string& p, const std::vector<uint8_t>& id) { on_pair(p, id); });
    }
    mux->recv(protomux_wire::encode_open(1, "godot-rpc", {}, nullptr, 0));
    mux->recv(protomux_wire::encode_open(2, "vael-overlay/v2", {}, nullptr, 0));
  }

  void install(ProtomuxChannel* ch) {
    ch->add_message([](const uint8_t* p, size_t n, ProtomuxChannel& c) { c.send(0, p, n); });
    ch->add_message([](const uint8_t*, size_t, ProtomuxChannel& c) { c.close(); });
    ch->add_message([this](const uint8_t* p, size_t n, ProtomuxChannel&) {
      if (ProtomuxChannel* made = mux->create_channel("other", std::vector<uint8_t>(p, p + (n > 4 ? 4 : n)))) {
        install(made);
        made->open(p, n);
      }
    });
    ch->add_message([](const uint8_t* p, size_t n, ProtomuxChannel& c) {
      c.cork();
      for (size_t i = 0; i < n && i < 8; ++i) c.send(p[i] & 3, p, n);
      c.uncork();
    });
    ch->add_message([this](const uint8_t*, size_t, ProtomuxChannel&) { mux->destroy(); });
    ch->add_message([this](const uint8_t*, size_t, ProtomuxChannel&) { mux.reset(); });
  }

  void on_pair(const std::string& protocol, const std::vector<uint8_t>& id) {
    switch (mode++ % 4) {
      case 0:
        break;  // leave it waiting
      case 1: {
        ProtomuxChannel* ch = mux->create_channel(protocol, id, {}, true);
        if (!ch) return;
        install(ch);
        ch->open();
        break;
      }
      case 2:
        mux->create_channel(protocol, id);
        break;  // paired, never announced
      default: {
        ProtomuxChannel* ch = mux->create_channel(protocol, id);
        if (ch) ch->close();
      }
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Harness h;
  size_t pos = 0;
  while (pos + 2 <= size && h.mux) {
    const size_t n = data[pos] | (static_cast<size_t>(data[pos + 1]) << 8);
    pos += 2;
    if (n > size - pos) break;
    // A copy of exactly the frame, so any read past it is caught.
    std::vector<uint8_t> frame(data + pos, data + pos + n);
    pos += n;
    h.mux->recv(frame.data(), frame.size());
    if (h.mux) check_bounds(*h.mux);
  }
  return 0;
}
