#pragma once

// Attacker hosts on a simulated network: each has a public address of its own and one socket, sends
// crafted datagrams and keeps what comes back, so a test can count what a flood made the target
// answer.

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "dht/rpc/dht_message.h"
#include "testkit/sim_network.h"

namespace corvane::hostile {

class SimAttackers {
 public:
  struct Answer {
    int attacker;
    IPv4Address from;
    std::vector<uint8_t> bytes;
  };

  // `count` hosts at first_octet.x.y.z, each with a socket on port 30000 + (i % 1000).
  SimAttackers(testkit::SimNetwork& net, int count, uint8_t first_octet = 50) {
    for (int i = 0; i < count; ++i) {
      const auto a = IPv4Address::from(first_octet, uint8_t(i >> 16), uint8_t(i >> 8), uint8_t(i), 0);
      testkit::SimHost* h = net.add_host(a);
      testkit::SimSocket* s = h->open_socket(uint16_t(30000 + i % 1000));
      s->on_receive([this, i](const IPv4Address& from, const uint8_t* p, size_t n) {
        answers.push_back(Answer{i, from, std::vector<uint8_t>(p, p + n)});
      });
      sockets_.push_back(s);
    }
  }

  int size() const { return static_cast<int>(sockets_.size()); }
  IPv4Address address(int i) const { return sockets_[size_t(i)]->local_address(); }
  void send(int i, const IPv4Address& to, const std::vector<uint8_t>& d) {
    sockets_[size_t(i)]->send(to, d.data(), d.size());
    ++sent;
  }
  // A non-internal DHT request from attacker i.
  void request(int i, const IPv4Address& to, uint32_t command, const Key32* target, const std::vector<uint8_t>& value,
               const Key32* token = nullptr) {
    RequestFields f;
    f.tid = uint16_t(next_tid_++);
    f.to = to;
    f.command = command;
    f.target = target;
    f.token = token;
    f.value = value.data();
    f.value_len = value.size();
    send(i, to, encode_request(f));
  }

  std::vector<Answer> answers;
  uint64_t sent = 0;

 private:
  std::vector<testkit::SimSocket*> sockets_;
  uint32_t next_tid_ = 1;
};

inline std::vector<uint8_t> random_bytes(std::mt19937_64& rng, size_t n) {
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = uint8_t(rng());
  return v;
}

}  // namespace corvane::hostile
