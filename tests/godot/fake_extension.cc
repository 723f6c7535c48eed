/*
 * Provides a scripted multiplayer peer and a small node as a Godot extension, so that tests can
 * drive the binding layer without a network. Tests feed packets and connection events into
 * FakePeer; packets can be read at once, while events wait until the engine calls _poll. The
 * peer's packet and poll overrides shown here, apart from _put_packet, log their names, so the
 * order of the engine's calls can be checked through call_log. FakeNode exercises argument and
 * return types, signals and object references. Both classes are registered when the entry point's
 * initializer reaches the scene level.
 */
#include "fake_extension.h"

using namespace godot;

namespace fake {

// A server counts as connected at once, while a client stays connecting until an announced server
// id is polled. Any state but disconnected is refused without changing the id or role.
Error FakePeer::start(int64_t id, bool server) {
  if (status_ != CONNECTION_DISCONNECTED) return ERR_ALREADY_IN_USE;
  id_ = static_cast<int32_t>(id);
  server_ = server;
  status_ = server ? CONNECTION_CONNECTED : CONNECTION_CONNECTING;
  return OK;
}

// Appends at the back, so packets are read in the order they were injected. The bytes are copied
// out of data, and this works in any connection state.
void FakePeer::inject(int64_t from, int64_t channel, int64_t mode, const PackedByteArray& data) {
  Packet p{static_cast<int32_t>(from), static_cast<int32_t>(channel), static_cast<TransferMode>(mode), {}};
  p.bytes.assign(data.ptr(), data.ptr() + data.size());
  queue_.push_back(std::move(p));
}

void FakePeer::announce(int64_t id) { pending_events_.emplace_back(static_cast<int32_t>(id), true); }
void FakePeer::drop(int64_t id) { pending_events_.emplace_back(static_cast<int32_t>(id), false); }
// Takes effect at once and emits no signal, unlike drop, which waits for _poll.
void FakePeer::fail() { status_ = CONNECTION_DISCONNECTED; }
Dictionary FakePeer::last_sent() const { return last_sent_; }
PackedStringArray FakePeer::call_log() const { return log_; }

Error FakePeer::_get_packet(const uint8_t** r_buffer, int32_t* r_buffer_size) {
  log("_get_packet");
  if (queue_.empty()) return ERR_UNAVAILABLE;
  // Moving the bytes into a member keeps the returned pointer valid until the next packet is
  // taken. The pop also discards the sender, channel and mode, so those have to be read first;
  // afterwards the getters describe the next packet.
  current_ = std::move(queue_.front().bytes);
  queue_.pop_front();
  *r_buffer = current_.data();
  *r_buffer_size = static_cast<int32_t>(current_.size());
  return OK;
}

Error FakePeer::_put_packet(const uint8_t* p_buffer, int32_t p_buffer_size) {
  // A client that is still connecting cannot send, and last_sent_ keeps its earlier content.
  if (status_ != CONNECTION_CONNECTED) return ERR_UNCONFIGURED;
  PackedByteArray bytes;
  bytes.resize(p_buffer_size);
  for (int32_t i = 0; i < p_buffer_size; i++) bytes[i] = p_buffer[i];
  last_sent_.clear();
  last_sent_["target"] = target_;
  last_sent_["channel"] = channel_;
  last_sent_["mode"] = mode_;
  last_sent_["bytes"] = bytes;
  return OK;
}

int32_t FakePeer::_get_available_packet_count() const {
  log("_get_available_packet_count");
  return static_cast<int32_t>(queue_.size());
}

int32_t FakePeer::_get_packet_channel() const {
  log("_get_packet_channel");
  // Looks at the front packet without removing it; an empty queue gives 0.
  return queue_.empty() ? 0 : queue_.front().channel;
}

MultiplayerPeer::TransferMode FakePeer::_get_packet_mode() const {
  log("_get_packet_mode");
  return queue_.empty() ? TRANSFER_MODE_RELIABLE : queue_.front().mode;
}

int32_t FakePeer::_get_packet_peer() const {
  log("_get_packet_peer");
  return queue_.empty() ? 0 : queue_.front().from;
}

void FakePeer::_poll() {
  log("_poll");
  // The list is moved out before any signal is emitted, so a handler that calls announce or drop
  // adds to a fresh list, delivered by the next _poll, and does not disturb this loop.
  auto events = std::move(pending_events_);
  pending_events_.clear();
  for (auto [peer, connected] : events) {
    // On a client, only the server's id changes the status, and it does so before the signal, so
    // handlers already see the new state. After start(5, false) and announce(1), _poll moves the
    // client from connecting to connected; announce(7) would just emit the signal.
    if (!server_ && peer == TARGET_PEER_SERVER) status_ = connected ? CONNECTION_CONNECTED : CONNECTION_DISCONNECTED;
    emit_signal(connected ? "peer_connected" : "peer_disconnected", peer);
  }
}

void FakePeer::_bind_methods() {
  ClassDB::bind_method(D_METHOD("start", "id", "server"), &FakePeer::start);
  ClassDB::bind_method(D_METHOD("inject", "from", "channel", "mode", "data"), &FakePeer::inject);
  ClassDB::bind_method(D_METHOD("announce", "id"), &FakePeer::announce);
  ClassDB::bind_method(D_METHOD("drop", "id"), &FakePeer::drop);
  ClassDB::bind_method(D_METHOD("fail"), &FakePeer::fail);
  ClassDB::bind_method(D_METHOD("last_sent"), &FakePeer::last_sent);
  ClassDB::bind_method(D_METHOD("call_log"), &FakePeer::call_log);
}

void FakeNode::_process(double p_delta) {
  frames_++;
  elapsed_ += p_delta;
}

String FakeNode::greet(const String& name) {
  // Counted first, so the printed line and the signal both carry a number that includes this
  // greeting. The signal is emitted before the caller gets the return value.
  greetings_++;
  UtilityFunctions::print("Hello, ", name, "! #", greetings_);
  emit_signal("greeted", name, greetings_);
  return "Hello, " + name;
}

int64_t FakeNode::add(int64_t a, int64_t b) const { return a + b; }

PackedByteArray FakeNode::reversed(const PackedByteArray& bytes) const {
  PackedByteArray out;
  out.resize(bytes.size());
  // For the bytes 1, 2, 3 the first result is bytes[3 - 1 - 0] = 3. An empty array skips the loop
  // and comes back empty.
  for (int64_t i = 0; i < bytes.size(); i++) out[i] = bytes[bytes.size() - 1 - i];
  return out;
}

Dictionary FakeNode::describe() const {
  Dictionary d;
  d["frames"] = frames_;
  d["attached"] = peer_.is_valid();
  d["class"] = get_class();
  return d;
}

bool FakeNode::attach(Object* peer) {
  // The cast gives null for an object of another class, and the peer attached earlier is then
  // kept.
  FakePeer* fake_peer = Object::cast_to<FakePeer>(peer);
  if (fake_peer == nullptr) {
    UtilityFunctions::push_error("FakeNode: attach() needs a FakePeer");
    return false;
  }
  if (peer_.is_valid()) UtilityFunctions::push_warning("FakeNode: replacing the attached peer");
  // The Ref shares ownership, so the peer stays alive while attached, and the reference to a
  // replaced one is released.
  peer_ = Ref<FakePeer>(fake_peer);
  return true;
}

// Takes the same arguments as the greeted signal, so it can serve as its handler; "World" and 3
// are stored as "World 3".
void FakeNode::record_greeting(const String& name, int64_t count) {
  last_greeting_ = name + " " + String::num_int64(count);
}

void FakeNode::_bind_methods() {
  ClassDB::bind_method(D_METHOD("greet", "name"), &FakeNode::greet);
  ClassDB::bind_method(D_METHOD("add", "a", "b"), &FakeNode::add);
  ClassDB::bind_method(D_METHOD("scale", "value", "factor"), &FakeNode::scale);
  ClassDB::bind_method(D_METHOD("reversed", "bytes"), &FakeNode::reversed);
  ClassDB::bind_method(D_METHOD("count_strings", "strings"), &FakeNode::count_strings);
  ClassDB::bind_method(D_METHOD("describe"), &FakeNode::describe);
  ClassDB::bind_method(D_METHOD("attach", "peer"), &FakeNode::attach);
  ClassDB::bind_method(D_METHOD("detach"), &FakeNode::detach);
  ClassDB::bind_method(D_METHOD("record_greeting", "name", "count"), &FakeNode::record_greeting);
  ClassDB::bind_method(D_METHOD("last_greeting"), &FakeNode::last_greeting);
  ClassDB::bind_method(D_METHOD("frames"), &FakeNode::frames);
  ClassDB::bind_method(D_METHOD("elapsed"), &FakeNode::elapsed);
  ClassDB::bind_method(D_METHOD("emit_wrong"), &FakeNode::emit_wrong);
  // A mismatch between names and arguments is refused (and reported) rather than bound.
  ClassDB::bind_method(D_METHOD("badly_named", "a"), &FakeNode::add);
  // Names and types follow the arguments greet passes to emit_signal, in the same order.
  ADD_SIGNAL(MethodInfo("greeted", PropertyInfo(Variant::STRING, "name"), PropertyInfo(Variant::INT, "count")));
}

}  // namespace fake

namespace {

// Runs once per initialization level. The print comes before the check so that each level is
// logged, while the classes are registered at the scene level alone.
void initialize(ModuleInitializationLevel p_level) {
  UtilityFunctions::print("fake_extension: initialize ", to_string(p_level));
  if (p_level != MODULE_INITIALIZATION_LEVEL_SCENE) return;
  ClassDB::register_class<fake::FakePeer>();
  ClassDB::register_class<fake::FakeNode>();
}

void terminate(ModuleInitializationLevel p_level) {
  UtilityFunctions::print("fake_extension: terminate ", to_string(p_level));
}

}  // namespace

// Entry point that the engine looks up by name, hence the C linkage. The two callbacks are only
// stored here; the engine runs them later, level by level.
extern "C" GDExtensionBool GDE_EXPORT fake_extension_init(GDExtensionInterfaceGetProcAddress p_get_proc_address,
                                                          GDExtensionClassLibraryPtr p_library,
                                                          GDExtensionInitialization* r_initialization) {
  GDExtensionBinding::InitObject init_obj(p_get_proc_address, p_library, r_initialization);
  init_obj.register_initializer(initialize);
  init_obj.register_terminator(terminate);
  init_obj.set_minimum_library_initialization_level(MODULE_INITIALIZATION_LEVEL_SCENE);
  return init_obj.init();
}
