/*
 * Gives the tests a peer whose network thread they can block and release, and registers it
 * together with VaelOverlay through a GDExtension entry point.
 */
#include "node_test_extension.h"

#include "overlay/vael_overlay.h"

namespace overlay_test {

CorvaneMultiplayerPeer::CorvaneMultiplayerPeer() = default;

CorvaneMultiplayerPeer::~CorvaneMultiplayerPeer() {
  // Opens a gate that is still held, because the network thread would otherwise wait in it while
  // the transport stops.
  hold_network_thread(false);
  transport_.stop();
}

void CorvaneMultiplayerPeer::hold_network_thread(bool hold) {
  if (hold) {
    // The task shares ownership of the gate, so it can finish waiting after gate_ is reset.
    auto gate = std::make_shared<Gate>();
    gate_ = gate;
    transport_.post([gate] {
      std::unique_lock<std::mutex> lock(gate->mu);
      gate->cv.wait(lock, [&] { return gate->open; });
    });
    return;
  }
  if (!gate_) return;
  {
    // Setting open under the lock keeps the waiter from missing the notification between its check
    // and its sleep.
    std::lock_guard<std::mutex> lock(gate_->mu);
    gate_->open = true;
  }
  gate_->cv.notify_all();
  gate_.reset();
}

}  // namespace overlay_test

namespace {

void initialize(godot::ModuleInitializationLevel p_level) {
  // The initializer may run for several levels; the classes are registered at just one.
  if (p_level != godot::MODULE_INITIALIZATION_LEVEL_SCENE) return;
  godot::ClassDB::register_class<overlay_test::CorvaneMultiplayerPeer>();
  corvane::register_vael_overlay();
}

void terminate(godot::ModuleInitializationLevel) {}

}  // namespace

extern "C" GDExtensionBool overlay_test_extension_init(GDExtensionInterfaceGetProcAddress p_get_proc_address,
                                                       GDExtensionClassLibraryPtr p_library,
                                                       GDExtensionInitialization* r_initialization) {
  godot::GDExtensionBinding::InitObject init_obj(p_get_proc_address, p_library, r_initialization);
  init_obj.register_initializer(initialize);
  init_obj.register_terminator(terminate);
  init_obj.set_minimum_library_initialization_level(godot::MODULE_INITIALIZATION_LEVEL_SCENE);
  return init_obj.init();
}
