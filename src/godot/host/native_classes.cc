// The engine's own classes that extensions derive from, with the methods scripts call on them. The
// methods of a multiplayer peer run the extension's overrides of the engine virtuals.

#include "godot/host/class_database.h"
#include "godot/host/engine.h"
#include "godot/multiplayer_peer.h"
#include "godot/node.h"
#include "godot/ref_counted.h"

namespace godot::host {
namespace {

using Args = const Variant* const*;

// Runs a virtual that returns a value. The result slot starts at fallback, which is what the
// script gets when the call writes nothing. R has to be the type the virtual returns, because the
// slot's address is passed on.
template <typename R>
R run(Engine& e, ObjectRecord& self, const char* name, R fallback) {
  R out = fallback;
  e.call_virtual(self, name, &out);
  return out;
}

// The type of arg decides what call_virtual passes, so callers convert the Variant to the
// virtual's own parameter type first, as with int32_t for a peer id. The null is the result slot,
// which a void virtual does not need.
template <typename A>
void run_void(Engine& e, ObjectRecord& self, const char* name, const A& arg) {
  e.call_virtual<void>(self, name, nullptr, arg);
}

MethodRecord method(const char* name, std::vector<ArgumentInfo> arguments, Variant::Type result, NativeMethod call) {
  MethodRecord m;
  m.name = name;
  m.arguments = std::move(arguments);
  m.has_return = result != Variant::NIL;
  m.return_type = result;
  // Derived, not given: a method with a result and no arguments counts as const. So get_class is
  // const, while is_class, with one argument, is not. It reads m.arguments because the parameter
  // was moved from above.
  m.is_const = m.has_return && m.arguments.empty();
  m.native = call;
  return m;
}

ArgumentInfo arg(const char* name, Variant::Type type) { return ArgumentInfo{name, type, ""}; }

// The methods here and in the tables below read a[0] or a[1] without looking at a count, so a call
// must arrive with as many arguments as the method declares.
std::vector<MethodRecord> object_methods() {
  return {
      method("get_class", {}, Variant::STRING, [](Engine&, ObjectRecord& s, Args) -> Variant { return s.class_name; }),
      method(
          "is_class", {arg("class", Variant::STRING)}, Variant::BOOL,
          [](Engine& e, ObjectRecord& s, Args a) -> Variant { return e.is_parent_class(s.class_name, String(*a[0])); }),
      method("get_instance_id", {}, Variant::INT, [](Engine&, ObjectRecord& s, Args) -> Variant { return s.id; }),
  };
}

Variant get_packet(Engine& e, ObjectRecord& s, Args) {
  const uint8_t* buffer = nullptr;
  int32_t size = 0;
  Error err = ERR_UNAVAILABLE;
  PackedByteArray out;
  // The call stands first because it fills err, buffer and size, which the later tests read. When
  // one test fails the array stays empty, so the script sees no error code, only zero bytes.
  if (e.call_virtual(s, "_get_packet", &err, &buffer, &size) && err == OK && size > 0 && buffer != nullptr) {
    // Resized before ptrw() is asked for, so that the pointer refers to storage large enough for
    // the copy.
    out.resize(size);
    std::copy(buffer, buffer + size, out.ptrw());
  }
  return out;
}

Variant put_packet(Engine& e, ObjectRecord& s, Args a) {
  // The local array keeps the bytes alive while the extension reads them through the raw pointer.
  PackedByteArray bytes = *a[0];
  // This is the script's answer when the extension supplies no result.
  Error err = ERR_UNAVAILABLE;
  e.call_virtual(s, "_put_packet", &err, static_cast<const uint8_t*>(bytes.ptr()), static_cast<int32_t>(bytes.size()));
  return err;
}

std::vector<MethodRecord> packet_peer_methods() {
  return {
      method("get_available_packet_count", {}, Variant::INT,
             [](Engine& e, ObjectRecord& s, Args) -> Variant {
               return run<int32_t>(e, s, "_get_available_packet_count", 0);
             }),
      method("get_packet", {}, Variant::PACKED_BYTE_ARRAY, &get_packet),
      method("put_packet", {arg("buffer", Variant::PACKED_BYTE_ARRAY)}, Variant::INT, &put_packet),
  };
}

using TransferMode = MultiplayerPeer::TransferMode;
using ConnectionStatus = MultiplayerPeer::ConnectionStatus;

// Each method forwards to the virtual of the same name with a leading underscore, so a script's
// poll runs the extension's _poll. Getters go through run() with a neutral fallback; setters go
// through run_void().
std::vector<MethodRecord> multiplayer_peer_methods() {
  const Variant::Type I = Variant::INT, B = Variant::BOOL, N = Variant::NIL;
  return {
      method("poll", {}, N,
             [](Engine& e, ObjectRecord& s, Args) -> Variant {
               // The comma runs the virtual first and then yields an empty Variant, which lets a
               // void call fit in one return statement.
               return e.call_virtual<void>(s, "_poll", nullptr), Variant();
             }),
      method("close", {}, N,
             [](Engine& e, ObjectRecord& s, Args) -> Variant {
               return e.call_virtual<void>(s, "_close", nullptr), Variant();
             }),
      method("disconnect_peer", {arg("peer", I), arg("force", B)}, N,
             [](Engine& e, ObjectRecord& s, Args a) -> Variant {
               // Calls the engine directly because run_void() carries a single argument and this
               // virtual takes two.
               e.call_virtual<void>(s, "_disconnect_peer", nullptr, int32_t(*a[0]), bool(*a[1]));
               return Variant();
             }),
      method("get_unique_id", {}, I,
             [](Engine& e, ObjectRecord& s, Args) -> Variant { return run<int32_t>(e, s, "_get_unique_id", 0); }),
      method("get_connection_status", {}, I,
             [](Engine& e, ObjectRecord& s, Args) -> Variant {
               // A peer that gives no answer reads as disconnected, the same assumption
               // MultiplayerLoop::update_status() starts from.
               return run(e, s, "_get_connection_status", MultiplayerPeer::CONNECTION_DISCONNECTED);
             }),
      method(
          "is_server_relay_supported", {}, B,
          [](Engine& e, ObjectRecord& s, Args) -> Variant { return run(e, s, "_is_server_relay_supported", false); }),
      method("set_target_peer", {arg("id", I)}, N,
             [](Engine& e, ObjectRecord& s, Args a) -> Variant {
               return run_void(e, s, "_set_target_peer", int32_t(*a[0])), Variant();
             }),
      method("get_packet_peer", {}, I,
             [](Engine& e, ObjectRecord& s, Args) -> Variant { return run<int32_t>(e, s, "_get_packet_peer", 0); }),
      method("get_packet_channel", {}, I,
             [](Engine& e, ObjectRecord& s, Args) -> Variant { return run<int32_t>(e, s, "_get_packet_channel", 0); }),
      method("get_packet_mode", {}, I,
             [](Engine& e, ObjectRecord& s, Args) -> Variant {
               return run(e, s, "_get_packet_mode", MultiplayerPeer::TRANSFER_MODE_RELIABLE);
             }),
      method("set_transfer_channel", {arg("channel", I)}, N,
             [](Engine& e, ObjectRecord& s, Args a) -> Variant {
               return run_void(e, s, "_set_transfer_channel", int32_t(*a[0])), Variant();
             }),
      method(
          "get_transfer_channel", {}, I,
          [](Engine& e, ObjectRecord& s, Args) -> Variant { return run<int32_t>(e, s, "_get_transfer_channel", 0); }),
      method("set_transfer_mode", {arg("mode", I)}, N,
             [](Engine& e, ObjectRecord& s, Args a) -> Variant {
               // The script's value is an integer, so it is read as int64_t and then cast; the
               // virtual is called with the enum type.
               return run_void(e, s, "_set_transfer_mode", static_cast<TransferMode>(int64_t(*a[0]))), Variant();
             }),
      method("get_transfer_mode", {}, I,
             [](Engine& e, ObjectRecord& s, Args) -> Variant {
               return run(e, s, "_get_transfer_mode", MultiplayerPeer::TRANSFER_MODE_RELIABLE);
             }),
      method("set_refuse_new_connections", {arg("enable", B)}, N,
             [](Engine& e, ObjectRecord& s, Args a) -> Variant {
               return run_void(e, s, "_set_refuse_new_connections", bool(*a[0])), Variant();
             }),
      method(
          "is_refusing_new_connections", {}, B,
          [](Engine& e, ObjectRecord& s, Args) -> Variant { return run(e, s, "_is_refusing_new_connections", false); }),
  };
}

// The virtuals an extension peer may override. They must match the names used in the calls letter
// for letter. Two have no script method in the table above: _get_max_packet_size and _is_server,
// the latter being called by MultiplayerLoop.
const char* const kPeerVirtuals[] = {
    "_get_packet",
    "_put_packet",
    "_get_available_packet_count",
    "_get_max_packet_size",
    "_get_packet_channel",
    "_get_packet_mode",
    "_set_transfer_channel",
    "_get_transfer_channel",
    "_set_transfer_mode",
    "_get_transfer_mode",
    "_set_target_peer",
    "_get_packet_peer",
    "_is_server",
    "_poll",
    "_close",
    "_disconnect_peer",
    "_get_unique_id",
    "_set_refuse_new_connections",
    "_is_refusing_new_connections",
    "_is_server_relay_supported",
    "_get_connection_status",
};

// A null create function marks a class that exists only as a parent, as with PacketPeer and
// MultiplayerPeer below; it can be derived from and looked up but not instantiated.
std::unique_ptr<ClassRecord> native(const char* name, const char* parent, Object* (*create)()) {
  auto c = std::make_unique<ClassRecord>();
  c->name = name;
  c->parent = parent;
  c->native_create = create;
  c->instantiable = create != nullptr;
  return c;
}

}  // namespace

// Builds the chain Object, RefCounted, PacketPeer, MultiplayerPeer, MultiplayerPeerExtension, with
// Node directly under Object. Classes name their parent by text, and each table of methods is
// attached to one class only, so a call on an extension peer has to find get_packet two levels up.
void ClassDatabase::add_native_classes() {
  auto object = native("Object", "", [] { return new Object(); });
  object->methods = object_methods();
  // The cast gives the lambda the return type Object*. Without it the lambda would return
  // RefCounted* and could not convert to the create function's type.
  auto ref_counted = native("RefCounted", "Object", [] { return static_cast<Object*>(new RefCounted()); });
  ref_counted->methods.push_back(method("get_reference_count", {}, Variant::INT,
                                        [](Engine&, ObjectRecord& s, Args) -> Variant { return s.reference_count; }));
  auto node = native("Node", "Object", [] { return static_cast<Object*>(new Node()); });
  node->virtuals = {"_process"};
  auto packet_peer = native("PacketPeer", "RefCounted", nullptr);
  packet_peer->methods = packet_peer_methods();
  auto peer = native("MultiplayerPeer", "PacketPeer", nullptr);
  peer->methods = multiplayer_peer_methods();
  // MultiplayerLoop connects to these two signals by name and reads the id as the first argument,
  // so names and argument order must stay in step with it.
  peer->signals = {SignalRecord{"peer_connected", {arg("id", Variant::INT)}},
                   SignalRecord{"peer_disconnected", {arg("id", Variant::INT)}}};
  auto extension = native("MultiplayerPeerExtension", "MultiplayerPeer",
                          [] { return static_cast<Object*>(new MultiplayerPeerExtension()); });
  // The virtuals belong to the extension class, not to MultiplayerPeer, so they are offered to
  // classes derived from MultiplayerPeerExtension.
  for (const char* v : kPeerVirtuals) extension->virtuals.push_back(v);
  // The list holds addresses because elements of an initializer list are const and a unique_ptr
  // cannot be moved out of one. After the loop the locals are null, so changes to a record must
  // come before it.
  for (auto* c : {&object, &ref_counted, &node, &packet_peer, &peer, &extension}) classes_.push_back(std::move(*c));
}

}  // namespace godot::host
