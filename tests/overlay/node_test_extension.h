#pragma once

// The classes the node tests register with the engine model: VaelOverlay itself and a stand-in
// for the engine's CorvaneMultiplayerPeer that owns a transport.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "encoding/records.h"
#include "godot/godot.h"
#include "secure/noise_keys.h"
#include "transport/transport_owner.h"
#include "transport/udx_transport.h"

namespace overlay_test {

class CorvaneMultiplayerPeer : public godot::MultiplayerPeerExtension, public corvane::TransportOwner {
  GDCLASS(CorvaneMultiplayerPeer, godot::MultiplayerPeerExtension)

 public:
  CorvaneMultiplayerPeer();
  ~CorvaneMultiplayerPeer() override;
  corvane::UdxTransport& owned_transport() override { return transport_; }

  // Encrypted direct connections on loopback (live_peer.cc): listen as the server, or connect to
  // one by its public key.
  bool listen(int32_t port);
  bool connect_to(const std::string& host, int32_t port, const corvane::Key32& server_key);
  int32_t port() const { return transport_.port(); }
  corvane::Key32 public_key() const;
  // Holds the network thread (a task that waits) until called again with false.
  void hold_network_thread(bool hold);

 protected:
  static void _bind_methods() {}

 private:
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
  };
  corvane::UdxTransport transport_;
  std::unique_ptr<corvane::X25519KeyPair> keys_;
  std::shared_ptr<Gate> gate_;
};

}  // namespace overlay_test

extern "C" GDExtensionBool overlay_test_extension_init(GDExtensionInterfaceGetProcAddress p_get_proc_address,
                                                       GDExtensionClassLibraryPtr p_library,
                                                       GDExtensionInitialization* r_initialization);
