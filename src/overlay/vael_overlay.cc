/*
 * Connects script calls to the protocol engine and turns the engine's events into signals.
 * Commands become closures that run inline while the node holds the engine, or are posted to the
 * attached or lingering network otherwise. At most one of those two networks exists at a time, and
 * the posted-work counter belongs to it. Attaching needs an open node; detaching posts the removal
 * of all transports and takes the engine back once the posted work is done. Polling drives the
 * engine's ticks, finishes late detaches and delivers queued events.
 */
#include "overlay/vael_overlay.h"

#include <chrono>

#include "overlay/hashing.h"
#include "transport/transport_owner.h"

using godot::ClassDB;
using godot::PropertyInfo;
using godot::String;
using godot::UtilityFunctions;
using godot::Variant;

namespace corvane {

namespace {

// A steady clock, so changes to the system time cannot make the engine's timeouts jump.
uint64_t monotonic_ms() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// Copies at once, because the UTF-8 buffer is a temporary that ends with this expression. Text
// after an embedded null character is lost.
std::string text(const String& s) { return std::string(s.utf8().get_data()); }

}  // namespace

// The event queue is made once and shared with each core that open() creates, so events still
// queued at close() can be delivered after the next open().
VaelOverlay::VaelOverlay() : events_(std::make_shared<vaeloverlay::EventQueue>()) {
  settings_.worker_threads = kNodeWorkerThreads;
}

// close() comes first, as it may still need the peer's network to take the transports out of the
// engine.
VaelOverlay::~VaelOverlay() {
  close();
  events_->clear();
  peer_.unref();
}

// On an open node this answers true and keeps the current directory, whatever the argument is.
bool VaelOverlay::open(const String& storage_dir) {
  if (opened_) return true;
  storage_dir_ = text(storage_dir);
  // Built in a local and stored only at the end, so a failed load leaves the node closed.
  auto core = std::make_shared<OverlayCore>(events_);
  if (!core->load_index(storage_dir_)) {
    UtilityFunctions::push_error(String("VaelOverlay: cannot open index under ") + storage_dir);
    return false;
  }
  if (const uint64_t torn = core->index.discarded_bytes(); torn > 0) {
    UtilityFunctions::push_warning(String("VaelOverlay: discarded ") + String::num_int64(static_cast<int64_t>(torn)) +
                                   " bytes of torn index tail from an earlier kill");
  }
  core->create_engine(settings_);
  core->report_error = [](const std::string& error) { UtilityFunctions::push_error(String(error)); };
  core->transport_hooks = transport_hooks_;
  // The first tick runs here, inline, while no network thread can reach the engine yet.
  core->engine->tick(monotonic_ms());
  core_ = std::move(core);
  opened_ = true;
  return true;
}

// May block for up to the detach wait while the network thread removes the transports.
void VaelOverlay::close() {
  if (!opened_) return;
  detach();
  if (lingering_) {
    // The network thread may still be using the engine; the closures posted to it keep the core
    // alive and free it once they have run.
    lingering_.reset();
    work_.reset();
    peer_.unref();
  }
  core_.reset();
  opened_ = false;
}

bool VaelOverlay::attach(godot::Object* corvane_peer) {
  if (!opened_) {
    UtilityFunctions::push_error("VaelOverlay: attach() before open()");
    return false;
  }
  // The class name is checked before the cast, and a null peer ends in the same error as one of
  // the wrong class. Both views of the object are needed: one gives the network, the other holds
  // the reference.
  auto* owner = corvane_peer && corvane_peer->is_class("CorvaneMultiplayerPeer")
                    ? dynamic_cast<TransportOwner*>(corvane_peer)
                    : nullptr;
  godot::RefCounted* counted = godot::Object::cast_to<godot::RefCounted>(corvane_peer);
  if (!owner || !counted) {
    UtilityFunctions::push_error("VaelOverlay: attach() needs a CorvaneMultiplayerPeer");
    return false;
  }
  return attach_network(counted, overlay_network_of(owner->owned_transport()));
}

// Replaces a current attachment. On failure the passed network is destroyed with its unique_ptr,
// and an earlier attachment may already have been given up.
bool VaelOverlay::attach_network(godot::RefCounted* peer, std::unique_ptr<OverlayNetwork> net) {
  if (!opened_ || !net) return false;
  detach();
  if (lingering_) {
    // Two network threads must never share the engine.
    UtilityFunctions::push_error("VaelOverlay: attach() while the previous peer still holds the engine");
    return false;
  }
  peer_ = godot::Ref<godot::RefCounted>(peer);
  net_ = std::move(net);
  // A fresh counter for each network, so its numbers cover only closures posted to that one.
  work_ = std::make_shared<PostedWork>();
  install_mux_callbacks();
  OverlayNetwork* target = net_.get();
  // The poster holds a bare pointer to the network, so detach() must clear it before the network
  // can be released.
  core_->set_poster([target](OverlayCore::Task task) { target->post(std::move(task)); });
  return true;
}

void VaelOverlay::install_mux_callbacks() {
  // The callbacks run on the network thread, which owns the engine from here on.
  std::shared_ptr<OverlayCore> core = core_;
  // The closures hold the core itself and not the node, so they touch no node state from the
  // network thread.
  net_->set_mux_callbacks([core](int32_t peer_id, Protomux* mux) { core->udx_add_peer(peer_id, mux); },
                          [core](int32_t peer_id) { core->drop_peer(peer_id); });
}

// Takes the transports out of the engine and waits a limited time for that. On a timeout the
// network stays in lingering_, and later calls to settle_detach() finish the job.
void VaelOverlay::detach() {
  settle_detach();
  if (!net_) {
    // While a network lingers, its peer must stay referenced.
    if (!lingering_) peer_.unref();
    return;
  }
  // New peers are cut off before the removal is posted, since one added behind it would stay in
  // the engine.
  net_->set_mux_callbacks({}, {});
  // Worker results posted before this point run before the removal; later ones wait for a tick.
  core_->set_poster({});
  const uint64_t removal = post_to(*net_, [](OverlayCore& core) { core.remove_all_transports(); });
  lingering_ = std::move(net_);
  if (work_->wait_for(removal, detach_wait_ms_)) settle_detach();
}

// Once every closure posted to a detached transport has run, the engine is ours again.
void VaelOverlay::settle_detach() {
  // lingering_ is tested first because work_ is null when there is no network. The network is
  // released before the peer it came from.
  if (!lingering_ || !work_->idle()) return;
  lingering_.reset();
  work_.reset();
  peer_.unref();
}

uint64_t VaelOverlay::post_to(OverlayNetwork& net, Command command) {
  std::shared_ptr<PostedWork> work = work_;
  // The number is taken before posting, because the closure may run on the other thread before
  // post() returns.
  const uint64_t number = work->next();
  // The closure has its own reference to the core, which lets close() drop the node's reference
  // while work is still queued.
  net.post([core = core_, work, number, command = std::move(command)]() mutable {
    command(*core);
    // Let go before confirming, so that a node that saw the confirmation is the one that frees
    // the core.
    core.reset();
    work->finish(number);
  });
  return number;
}

// Needs an open node, as core_ is used unchecked. Settling first lets an engine that has just come
// back run the command inline; with a lingering network it queues behind the removal.
void VaelOverlay::run_command(Command command) {
  settle_detach();
  if (OverlayNetwork* net = net_ ? net_.get() : lingering_.get()) {
    post_to(*net, std::move(command));
    return;
  }
  command(*core_);
}

int64_t VaelOverlay::peer_count() const { return core_ ? static_cast<int64_t>(core_->peer_count()) : 0; }

String VaelOverlay::content_hash_of(const String& file_path) const {
  return String(vaeloverlay::content_hash_of(text(file_path)));
}

void VaelOverlay::serve(const String& content_hash, const String& file_path) {
  if (!opened_) return;
  // The strings are converted while the closure is built, on the calling thread, so no Godot
  // string crosses to the network thread.
  run_command([hash = text(content_hash), path = text(file_path)](OverlayCore& c) { c.engine->serve(hash, path); });
}

void VaelOverlay::fetch(const String& content_hash, const String& dest_path) {
  if (!opened_) return;
  run_command([hash = text(content_hash), dest = text(dest_path)](OverlayCore& c) { c.engine->fetch(hash, dest); });
}

void VaelOverlay::cancel(const String& content_hash, bool discard) {
  if (!opened_) return;
  run_command([hash = text(content_hash), discard](OverlayCore& c) { c.engine->cancel(hash, discard); });
}

// The late-detach check, the tick and the event delivery all depend on this being called
// regularly.
void VaelOverlay::poll() {
  if (!opened_) return;
  settle_detach();
  if (core_->queue_tick(monotonic_ms())) run_command([](OverlayCore& c) { c.run_queued_tick(); });
  // Delivered after the tick, so events from an inline tick go out in the same poll; those from
  // the network thread may wait for a later one.
  for (const vaeloverlay::OverlayEvent& e : events_->take_all()) emit_event(e);
}

// The text field carries the destination path for a fetched event and the reason for a failed one.
void VaelOverlay::emit_event(const vaeloverlay::OverlayEvent& e) {
  const String hash(e.content_hash);
  switch (e.kind) {
    case vaeloverlay::EventKind::kFetched:
      emit_signal("content_fetched", hash, String(e.text));
      break;
    case vaeloverlay::EventKind::kFailed:
      emit_signal("content_failed", hash, String(e.text));
      break;
    case vaeloverlay::EventKind::kProgress:
      emit_signal("content_progress", hash, static_cast<int64_t>(e.received_bytes),
                  static_cast<int64_t>(e.total_bytes));
      break;
  }
}

int64_t VaelOverlay::active_fetches() const { return static_cast<int64_t>(events_->size()); }

String VaelOverlay::describe() const {
  size_t queued = 0;
  uint64_t dropped = 0;
  events_->snapshot(&queued, &dropped);
  const std::string d = "VaelOverlay(open=" + std::string(opened_ ? "true" : "false") +
                        ", attached=" + std::string(net_ ? "true" : "false") + ", storage=" + storage_dir_ +
                        ", queued_events=" + std::to_string(queued) + ", dropped_progress=" + std::to_string(dropped) +
                        ")";
  return String(d);
}

void VaelOverlay::_process(double p_delta) {
  (void)p_delta;
  if (opened_) poll();
}

// Scripts can call only what is bound here; attach_network() and the test settings stay C++ only.
void VaelOverlay::_bind_methods() {
  ClassDB::bind_method(D_METHOD("open", "storage_dir"), &VaelOverlay::open);
  ClassDB::bind_method(D_METHOD("close"), &VaelOverlay::close);
  ClassDB::bind_method(D_METHOD("attach", "corvane_peer"), &VaelOverlay::attach);
  ClassDB::bind_method(D_METHOD("detach"), &VaelOverlay::detach);
  ClassDB::bind_method(D_METHOD("peer_count"), &VaelOverlay::peer_count);
  ClassDB::bind_method(D_METHOD("content_hash_of", "file_path"), &VaelOverlay::content_hash_of);
  ClassDB::bind_method(D_METHOD("is_open"), &VaelOverlay::is_open);
  ClassDB::bind_method(D_METHOD("serve", "content_hash", "file_path"), &VaelOverlay::serve);
  ClassDB::bind_method(D_METHOD("fetch", "content_hash", "dest_path"), &VaelOverlay::fetch);
  ClassDB::bind_method(D_METHOD("cancel", "content_hash", "discard"), &VaelOverlay::cancel);
  ClassDB::bind_method(D_METHOD("poll"), &VaelOverlay::poll);
  ClassDB::bind_method(D_METHOD("active_fetches"), &VaelOverlay::active_fetches);
  ClassDB::bind_method(D_METHOD("describe"), &VaelOverlay::describe);
  // Argument order and types must match the emit_signal() calls in emit_event().
  ADD_SIGNAL(godot::MethodInfo("content_fetched", PropertyInfo(Variant::STRING, "content_hash"),
                               PropertyInfo(Variant::STRING, "path")));
  ADD_SIGNAL(godot::MethodInfo("content_failed", PropertyInfo(Variant::STRING, "content_hash"),
                               PropertyInfo(Variant::STRING, "reason")));
  ADD_SIGNAL(godot::MethodInfo("content_progress", PropertyInfo(Variant::STRING, "content_hash"),
                               PropertyInfo(Variant::INT, "received_bytes"),
                               PropertyInfo(Variant::INT, "total_bytes")));
}

void register_vael_overlay() { ClassDB::register_class<VaelOverlay>(); }

}  // namespace corvane
