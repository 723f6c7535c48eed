#pragma once

// The classes the node tests register with the engine model: VaelOverlay itself and a stand-in
// for the engine's CorvaneMultiplayerPeer that owns a transport.

#include "godot/godot.h"
#include "transport/transport_owner.h"
#include "transport/udx_transport.h"

namespace overlay_test {

class CorvaneMultiplayerPeer : public godot::MultiplayerPeerExtension, public corvane::TransportOwner {
  GDCLASS(CorvaneMultiplayerPeer, godot::MultiplayerPeerExtension)

 public:
  corvane::UdxTransport& owned_transport() override { return transport_; }

 protected:
  static void _bind_methods() {}

 private:
  corvane::UdxTransport transport_;
};

}  // namespace overlay_test

extern "C" GDExtensionBool overlay_test_extension_init(GDExtensionInterfaceGetProcAddress p_get_proc_address,
                                                       GDExtensionClassLibraryPtr p_library,
                                                       GDExtensionInitialization* r_initialization);
