#pragma once

// PunchSocket over the simulated network, for the holepuncher and connector tests.
//
//   SimPunchSocket main(sim_socket, /*owned=*/false);   // the node's main socket: send only
//   SimPunchSocketFactory extras(host);                  // extra sockets on the same host
//   extras.set_limit(40);                                // the "system" refuses the 41st
//
// Every send is also recorded (destination, TTL, bytes) so tests can check what went out.

#include <cstdint>
#include <memory>
#include <vector>

#include "connect/punch_socket.h"
#include "testkit/sim_network.h"

namespace corvane::testkit {

struct SimSend {
  IPv4Address to;
  int ttl = 0;
  std::vector<uint8_t> bytes;
  uint16_t from_port = 0;
};

class SimPunchSocket : public PunchSocket {
 public:
  // `log`, when given, receives a record of every send.
  SimPunchSocket(SimSocket* socket, bool owned, std::vector<SimSend>* log = nullptr);
  ~SimPunchSocket() override;
  int send(const IPv4Address& to, const uint8_t* data, size_t len, int ttl) override;
  void set_receive(Receive cb) override;
  void close() override;
  uint16_t local_port() const override { return socket_ ? socket_->local_address().port : 0; }

  SimSocket* sim_socket() const { return socket_; }
  // Gives up ownership, like handing a udx socket to the transport; receiving stops.
  SimSocket* release();

 private:
  SimSocket* socket_;
  bool owned_;
  std::vector<SimSend>* log_;
  Receive receive_;
};

class SimPunchSocketFactory : public PunchSocketFactory {
 public:
  explicit SimPunchSocketFactory(SimHost* host, std::vector<SimSend>* log = nullptr) : host_(host), log_(log) {}
  std::unique_ptr<PunchSocket> open() override;
  // Fail every open after this many (-1: no limit).
  void set_limit(int limit) { limit_ = limit; }
  int opened() const { return opened_; }

 private:
  SimHost* host_;
  std::vector<SimSend>* log_;
  int limit_ = -1;
  int opened_ = 0;
};

// The simulated socket inside a punch socket made by SimPunchSocketFactory; null for anything else.
SimSocket* take_sim_socket(std::unique_ptr<PunchSocket> socket);

}  // namespace corvane::testkit
