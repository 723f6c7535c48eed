#pragma once

// VaelOverlay: the scene node that shares files by content hash. A script opens it on a storage
// directory, attaches it to a CorvaneMultiplayerPeer, publishes files with serve() and fetches
// content with fetch(); results arrive as the signals "content_fetched", "content_failed" and
// "content_progress", delivered by poll() (which _process calls every frame).
//
// Threads: every method runs on the engine's main thread. While attached the protocol engine
// runs on the peer's network thread and the node reaches it only by posting closures (the
// command path); otherwise it runs inline. Results cross back through the event queue.
//
// A detach that the network thread does not confirm within 2 seconds leaves the engine with
// the network thread: commands keep going there (behind the removal) until every posted closure
// has run, and only then does the node run the engine itself again. close() in that state hands
// the engine to the posted closures, which free it when they are done.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "godot/godot.h"
#include "overlay/event_queue.h"
#include "overlay/overlay_core.h"
#include "overlay/overlay_network.h"

namespace corvane {

// Our tuning: threads that verify and write received chunks off the network thread.
inline constexpr unsigned kNodeWorkerThreads = 2;
inline constexpr uint64_t kDetachWaitMs = 2000;

class VaelOverlay : public godot::Node {
  GDCLASS(VaelOverlay, godot::Node)

 public:
  VaelOverlay();
  ~VaelOverlay() override;

  bool open(const godot::String& storage_dir);
  void close();
  bool attach(godot::Object* corvane_peer);
  void detach();
  int64_t peer_count() const;
  godot::String content_hash_of(const godot::String& file_path) const;
  bool is_open() const { return opened_; }
  void serve(const godot::String& content_hash, const godot::String& file_path);
  void fetch(const godot::String& content_hash, const godot::String& dest_path);
  void cancel(const godot::String& content_hash, bool discard);
  void poll();
  int64_t active_fetches() const;
  godot::String describe() const;

  void _process(double p_delta) override;

  // C++ only: attaches to a network directly (attach() does this with the peer's transport);
  // `peer`, if given, is kept referenced while attached.
  bool attach_network(godot::RefCounted* peer, std::unique_ptr<OverlayNetwork> net);

  // C++ only (tests, tools): engine settings for the next open(), the hooks of every new
  // transport, the detach wait, and whether the network thread still has the engine.
  void set_engine_settings(vaeloverlay::ProtocolSettings settings) { settings_ = std::move(settings); }
  void set_transport_hooks(OverlayTransport::Hooks hooks) { transport_hooks_ = std::move(hooks); }
  void set_detach_wait_ms(uint64_t ms) { detach_wait_ms_ = ms; }
  bool detach_pending() const { return lingering_ != nullptr; }
  // Queues an event as the engine does.
  void queue_event(vaeloverlay::OverlayEvent e) { events_->push(std::move(e)); }
  bool is_attached() const { return net_ != nullptr; }

 protected:
  static void _bind_methods();

 private:
  using Command = std::function<void(OverlayCore& core)>;

  void run_command(Command command);
  // Answers the closure's number in work_.
  uint64_t post_to(OverlayNetwork& net, Command command);
  void settle_detach();
  void install_mux_callbacks();
  void emit_event(const vaeloverlay::OverlayEvent& e);

  bool opened_ = false;
  std::string storage_dir_;
  std::shared_ptr<OverlayCore> core_;
  godot::Ref<godot::RefCounted> peer_;
  std::unique_ptr<OverlayNetwork> net_;
  // The network a timed-out detach left the engine with (peer_ still holds its peer).
  std::unique_ptr<OverlayNetwork> lingering_;
  std::shared_ptr<PostedWork> work_;
  std::shared_ptr<vaeloverlay::EventQueue> events_;

  vaeloverlay::ProtocolSettings settings_;
  OverlayTransport::Hooks transport_hooks_;
  uint64_t detach_wait_ms_ = kDetachWaitMs;
};

// Registers the class with the engine (the library's scene-level initializer calls it).
void register_vael_overlay();

}  // namespace corvane
