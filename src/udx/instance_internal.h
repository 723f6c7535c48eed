#pragma once

// Receive buffers shared by the sockets of one instance: one recvmmsg batch, each slot big enough
// for a coalesced (GRO) run of datagrams.

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cstdint>
#include <memory>

#include "udx/instance.h"

namespace corvane::udx {

struct Instance::RecvBuffers {
  static constexpr size_t kBatch = 32;
  static constexpr size_t kSlotBytes = 65536;
  static constexpr size_t kControlBytes = 64;

  RecvBuffers() : data(new uint8_t[kBatch * kSlotBytes]) {}

  // Resets every slot for the next recvmmsg (the kernel overwrites lengths and flags).
  void prepare() {
    for (size_t i = 0; i < kBatch; i++) {
      iov[i] = {data.get() + i * kSlotBytes, kSlotBytes};
      msghdr& m = msgs[i].msg_hdr;
      m = msghdr{};
      m.msg_name = &names[i];
      m.msg_namelen = sizeof names[i];
      m.msg_iov = &iov[i];
      m.msg_iovlen = 1;
      m.msg_control = control[i];
      m.msg_controllen = kControlBytes;
    }
  }

  std::unique_ptr<uint8_t[]> data;
  mmsghdr msgs[kBatch];
  iovec iov[kBatch];
  sockaddr_in names[kBatch];
  alignas(cmsghdr) uint8_t control[kBatch][kControlBytes];
};

}  // namespace corvane::udx
