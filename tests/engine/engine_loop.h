#pragma once

// Plays the engine's multiplayer loop over a plain CorvaneMultiplayerPeer: each frame it polls the
// peer, then, while packets are available, reads the packet's peer, channel and mode and only then
// takes the packet, as the engine does. Signals and console lines are recorded.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "engine/corvane_multiplayer_peer.h"

namespace corvane::testkit {

struct ReceivedPacket {
  int32_t peer = 0;
  int32_t channel = 0;
  int32_t mode = 0;
  std::vector<uint8_t> bytes;
};

class EngineLoop : public PeerSignalSink, public PeerConsole {
 public:
  EngineLoop() {
    peer.set_signal_sink(this);
    peer.set_console(this);
  }

  void frame() {
    peer._poll();
    while (peer._get_available_packet_count() > 0) {
      ReceivedPacket p;
      p.peer = peer._get_packet_peer();
      p.channel = peer._get_packet_channel();
      p.mode = peer._get_packet_mode();
      const uint8_t* buf = nullptr;
      int32_t size = 0;
      if (peer._get_packet(&buf, &size) != kOk) break;
      p.bytes.assign(buf, buf + size);
      packets.push_back(std::move(p));
    }
  }

  // Runs frames (1 ms apart) until done() holds; the bound only stops a broken test.
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds bound = std::chrono::seconds(15)) {
    auto until = std::chrono::steady_clock::now() + bound;
    for (;;) {
      frame();
      if (done()) return true;
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  int count(const std::vector<int32_t>& ids, int32_t id) const {
    int n = 0;
    for (int32_t x : ids) n += x == id;
    return n;
  }

  void peer_connected(int32_t id) override { connected.push_back(id); }
  void peer_disconnected(int32_t id) override { disconnected.push_back(id); }
  void print(const std::string& line) override { console.push_back(line); }

  CorvaneMultiplayerPeer peer;
  std::vector<int32_t> connected;
  std::vector<int32_t> disconnected;
  std::vector<std::string> console;
  std::vector<ReceivedPacket> packets;
};

}  // namespace corvane::testkit
