// The engine binding of CorvaneMultiplayerPeer and the library entry. This is the one file that
// changes when the library is built against the engine's real binding layer: it converts between
// engine types and the plain class (corvane_multiplayer_peer.h), registers every virtual by its
// name, every method with its argument names and the class's signals.
#include "engine/register_types.h"

#include <sodium.h>

#include <string>
#include <vector>

#include "engine/corvane_multiplayer_peer.h"
#include "godot/godot.h"
#include "overlay/vael_overlay.h"
#include "transport/transport_owner.h"

namespace corvane::binding {

using namespace godot;

namespace {

// Copies byte by byte into an engine array. The resize must come first, because the loop assigns
// by index and does not append; an empty vector gives an empty array.
PackedByteArray to_packed(const std::vector<uint8_t>& bytes) {
  PackedByteArray out;
  out.resize(int64_t(bytes.size()));
  for (size_t i = 0; i < bytes.size(); i++) out[int64_t(i)] = bytes[i];
  return out;
}

// The reverse of to_packed. The result has exactly the length the script passed, so length checks
// such as the 32-byte key test in create_server_with_keypair are left to the plain class.
std::vector<uint8_t> from_packed(const PackedByteArray& bytes) {
  std::vector<uint8_t> out(size_t(bytes.size()));
  for (size_t i = 0; i < out.size(); i++) out[i] = bytes[int64_t(i)];
  return out;
}

// Wipes a plain copy of a secret once it has been handed on.
struct WipedBytes {
  // Filled by aggregate initialisation, as in WipedBytes secret{from_packed(secret_key)}. The wipe
  // covers this vector alone; the array the script passed in still belongs to the script.
  std::vector<uint8_t> bytes;
  ~WipedBytes() {
    if (!bytes.empty()) sodium_memzero(bytes.data(), bytes.size());
  }
};

// The Dictionary gets its own copies of both keys, so it stays valid after kp is destroyed and its
// destructor has cleared the secret in the plain pair.
Dictionary key_pair_dictionary(const corvane::ScriptKeyPair& kp) {
  Dictionary d;
  d["public_key"] = to_packed(kp.public_key);
  d["secret_key"] = to_packed(kp.secret_key);
  return d;
}

// ---- the DHT's dictionaries ----

std::vector<std::string> from_strings(const PackedStringArray& strings) {
  std::vector<std::string> out;
  // utf8() returns a temporary buffer that lives until the end of this statement. push_back builds
  // a std::string from it within that time, so no pointer into the temporary is kept. The order of
  // the entries is preserved.
  for (int64_t i = 0; i < strings.size(); i++) out.push_back(strings[i].utf8().get_data());
  return out;
}

// get_dht_status: "active", "bootstrapped", "running" (bools), "bound_port" (int); ours: "nodes"
// (routing-table size), "has_id" (the node claimed its id), "address" (its adopted address as
// "a.b.c.d:port", "" while it has none), "answers" (answers to its requests so far), "relay" ("enabled", "advertised",
// "splices", "known", "force"); with a connector "punches" ("total", "consistent", "random", "open", "timeouts",
// "relayed").
Dictionary dht_status_dictionary(const DhtStatus& s) {
  // Turns the plain status record into nested dictionaries for scripts. The key strings are part
  // of the script interface: changing one breaks scripts that read it, and the compiler will not
  // notice. Counters are widened to int64_t, the width of script integers.
  Dictionary d;
  d["active"] = s.active;
  d["bootstrapped"] = s.bootstrapped;
  d["running"] = s.running;
  d["bound_port"] = int64_t(s.bound_port);
  // Ours: the node's place in the DHT.
  d["nodes"] = int64_t(s.nodes);
  d["has_id"] = s.has_id;
  d["answers"] = int64_t(s.answers);
  d["address"] = String(s.address);
  // The relay values sit in a Dictionary of their own, which is present in every result, so a
  // script can read status["relay"]["enabled"] without testing for the key first.
  Dictionary relay;
  relay["enabled"] = s.relay_enabled;
  relay["advertised"] = s.relay_advertised;
  relay["splices"] = int64_t(s.relay_splices);
  relay["known"] = int64_t(s.relays_known);
  relay["force"] = s.force_relay;
  d["relay"] = relay;
  // Without punch counters the "punches" key is left out altogether instead of being filled with
  // zeros. A script has to test for the key before it reads it, and anything added below this line
  // would be missing in that case too.
  if (!s.has_punches) return d;
  Dictionary p;
  p["total"] = int64_t(s.punches.total);
  p["consistent"] = int64_t(s.punches.consistent);
  p["random"] = int64_t(s.punches.random);
  p["open"] = int64_t(s.punches.open);
  p["timeouts"] = int64_t(s.punches.timeouts);
  p["relayed"] = int64_t(s.punches.relayed);
  d["punches"] = p;
  return d;
}

// A flat copy of the swarm's counters at the moment of the call; later changes in the core do not
// show up in a Dictionary already handed out.
Dictionary swarm_status_dictionary(const SwarmStatus& s) {
  Dictionary d;
  d["peers_known"] = int64_t(s.peers_known);
  d["peers_connected"] = int64_t(s.peers_connected);
  d["connecting"] = int64_t(s.connecting);
  d["queue_size"] = int64_t(s.queue_size);
  d["max_peers"] = int64_t(s.max_peers);
  d["max_parallel"] = int64_t(s.max_parallel);
  d["explicit_count"] = int64_t(s.explicit_count);
  d["all_connections"] = int64_t(s.all_connections);
  d["client_connections"] = int64_t(s.client_connections);
  d["flushed"] = s.flushed;
  return d;
}

// Describes one connection as a Dictionary; get_connection_diagnostics calls it once for each
// entry. The remote key goes out as a String here, whereas get_peer_public_key returns raw bytes,
// so the two cannot be compared directly.
Dictionary diagnostic_dictionary(const ConnectionDiagnostic& c) {
  Dictionary d;
  d["id"] = c.id;
  d["state"] = String(c.state);
  d["is_initiator"] = c.is_initiator;
  d["remote_pk"] = String(c.remote_pk);
  d["relay"] = String(c.relay);
  d["server"] = String(c.server);
  d["punched_address"] = String(c.punched_address);
  d["punched"] = c.punched;
  d["holepunch_round"] = c.holepunch_round;
  d["firewall_local"] = c.firewall_local;
  d["firewall_remote"] = c.firewall_remote;
  d["elapsed_ms"] = c.elapsed_ms;
  d["error"] = String(c.error);
  // Built as a generic Array of Strings. With no remote addresses the key is still set and holds
  // an empty Array, so a script can loop over it without a check.
  Array addresses;
  for (const std::string& a : c.remote_addresses) addresses.push_back(String(a));
  d["remote_addresses"] = addresses;
  d["relayed"] = c.relayed;
  d["relay_node"] = String(c.relay_node);
  return d;
}

}  // namespace

// The class scripts see. It shares its name with the plain corvane::CorvaneMultiplayerPeer, so
// inside this namespace the short name means this wrapper and the plain class has to be written
// with its namespace. Calls go down from the engine or a script, through a type conversion, into
// core_; signals and console lines come back up through the two privately inherited interfaces.
// TransportOwner is a public base so that other classes can reach the transport through it.
class CorvaneMultiplayerPeer : public MultiplayerPeerExtension,
                               public TransportOwner,
                               private PeerSignalSink,
                               private PeerConsole {
  GDCLASS(CorvaneMultiplayerPeer, MultiplayerPeerExtension)

 public:
  CorvaneMultiplayerPeer() {
    // Registers this object with its own member, so that the private overrides below receive what
    // the core reports. Both calls sit in the constructor so that the wiring is in place before a
    // script can start a server or client.
    core_.set_signal_sink(this);
    core_.set_console(this);
  }

  // ---- MultiplayerPeerExtension ----
  Error _get_packet(const uint8_t** r_buffer, int32_t* r_buffer_size) override {
    // The core returns plain int32_t codes, and the cast only changes the type without translating
    // anything. Its kOk and kErr constants must therefore have the same numbers as the engine's
    // Error values. The same holds for the other methods here that wrap a result in Error.
    return Error(core_._get_packet(r_buffer, r_buffer_size));
  }
  Error _put_packet(const uint8_t* p_buffer, int32_t p_buffer_size) override {
    return Error(core_._put_packet(p_buffer, p_buffer_size));
  }
  int32_t _get_available_packet_count() const override { return core_._get_available_packet_count(); }
  int32_t _get_max_packet_size() const override { return core_._get_max_packet_size(); }
  int32_t _get_packet_channel() const override { return core_._get_packet_channel(); }
  TransferMode _get_packet_mode() const override { return TransferMode(core_._get_packet_mode()); }
  void _set_transfer_channel(int32_t p_channel) override { core_._set_transfer_channel(p_channel); }
  int32_t _get_transfer_channel() const override { return core_._get_transfer_channel(); }
  // The mode goes down as a number and comes back through a cast in _get_transfer_mode and
  // _get_packet_mode, so the core has to keep the engine's numbering of the modes.
  void _set_transfer_mode(TransferMode p_mode) override { core_._set_transfer_mode(int32_t(p_mode)); }
  TransferMode _get_transfer_mode() const override { return TransferMode(core_._get_transfer_mode()); }
  void _set_target_peer(int32_t p_peer) override { core_._set_target_peer(p_peer); }
  int32_t _get_packet_peer() const override { return core_._get_packet_peer(); }
  bool _is_server() const override { return core_._is_server(); }
  void _poll() override { core_._poll(); }
  void _close() override { core_._close(); }
  void _disconnect_peer(int32_t p_peer, bool p_force) override { core_._disconnect_peer(p_peer, p_force); }
  int32_t _get_unique_id() const override { return core_._get_unique_id(); }
  void _set_refuse_new_connections(bool p_enable) override { core_._set_refuse_new_connections(p_enable); }
  bool _is_refusing_new_connections() const override { return core_._is_refusing_new_connections(); }
  bool _is_server_relay_supported() const override { return core_._is_server_relay_supported(); }
  // Another cast by number: the core's ConnectionStatus values must line up with the engine's enum
  // of the same name, or the engine would misread the state of the connection.
  ConnectionStatus _get_connection_status() const override { return ConnectionStatus(core_._get_connection_status()); }

  // ---- scripting ----
  Error create_server(int64_t port) { return Error(core_.create_server(narrow(port))); }
  Error create_client(const String& address, int64_t port) {
    // The buffer behind get_data() belongs to a temporary that lives until the whole statement has
    // ended, so it is still valid while create_client runs.
    return Error(core_.create_client(address.utf8().get_data(), narrow(port)));
  }
  Error create_server_with_keypair(int64_t port, const PackedByteArray& public_key, const PackedByteArray& secret_key) {
    // Held in a named local so that the wipe happens after the core call has returned. The public
    // key needs no such care and is passed as a plain temporary.
    WipedBytes secret{from_packed(secret_key)};
    // narrow matters for the port. A script value of 4294967303 becomes -1, and the core's port <
    // 0 check refuses it; a plain cast to 32 bits would have turned it into port 7 and started a
    // server there.
    return Error(core_.create_server_with_keypair(narrow(port), from_packed(public_key), secret.bytes));
  }
  Error create_client_with_key(const String& address, int64_t port, const PackedByteArray& remote_public_key) {
    return Error(core_.create_client_with_key(address.utf8().get_data(), narrow(port), from_packed(remote_public_key)));
  }
  // The namespace is needed: the short name would mean this wrapper's own generate_keypair. The
  // plain version is static, so no state of core_ is read or changed and the call works whatever
  // the connection status is.
  Dictionary generate_keypair() { return key_pair_dictionary(corvane::CorvaneMultiplayerPeer::generate_keypair()); }
  Dictionary generate_dht_keypair() {
    return key_pair_dictionary(corvane::CorvaneMultiplayerPeer::generate_dht_keypair());
  }

  // Takes one PeerStats record and copies from it, so the core is asked only once.
  // connection_status goes out as a bare integer, not as the enum.
  Dictionary get_stats() const {
    PeerStats s = core_.get_stats();
    Dictionary d;
    d["unique_id"] = int64_t(s.unique_id);
    d["is_server"] = s.is_server;
    d["connection_status"] = int64_t(s.connection_status);
    d["incoming_packets"] = s.incoming_packets;
    d["bound_port"] = int64_t(s.bound_port);
    return d;
  }

  PackedByteArray get_peer_public_key(int64_t peer_id) const {
    return to_packed(core_.get_peer_public_key(narrow(peer_id)));
  }

  Dictionary get_peer_rtt(int64_t peer_id) const {
    Dictionary d;
    std::optional<PeerRtt> rtt = core_.get_peer_rtt(narrow(peer_id));
    // A peer without a measurement gives an empty Dictionary, not zeros, so a script can tell "no
    // value yet or no such peer" from a real number by calling is_empty().
    if (!rtt) return d;
    d["srtt"] = rtt->srtt;
    d["rttvar"] = rtt->rttvar;
    d["rto"] = rtt->rto;
    d["min_rtt"] = rtt->min_rtt;
    return d;
  }

  // ---- scripting: the DHT ----
  Error join_dht(const PackedByteArray& public_key, const PackedByteArray& secret_key,
                 const PackedStringArray& bootstrap_nodes) {
    // Wiped on return, as in create_server_with_keypair, whether the join succeeds or is refused.
    WipedBytes secret{from_packed(secret_key)};
    return Error(core_.join_dht(from_packed(public_key), secret.bytes, from_strings(bootstrap_nodes)));
  }
  Error listen_on_dht() { return Error(core_.listen_on_dht()); }
  Error connect_to_peer(const PackedByteArray& key) { return Error(core_.connect_to_peer(from_packed(key))); }
  Error announce_topic(const PackedByteArray& topic) { return Error(core_.announce_topic(from_packed(topic))); }
  Error lookup_topic(const PackedByteArray& topic) { return Error(core_.lookup_topic(from_packed(topic))); }
  Error join_topic(const PackedByteArray& topic, bool server, bool client) {
    return Error(core_.join_topic(from_packed(topic), server, client));
  }
  Error leave_topic(const PackedByteArray& topic) { return Error(core_.leave_topic(from_packed(topic))); }
  Error swarm_join(const PackedByteArray& topic, bool server, bool client) {
    return Error(core_.swarm_join(from_packed(topic), server, client));
  }
  Error swarm_leave(const PackedByteArray& topic) { return Error(core_.swarm_leave(from_packed(topic))); }
  Error swarm_join_peer(const PackedByteArray& key) { return Error(core_.swarm_join_peer(from_packed(key))); }
  Error swarm_leave_peer(const PackedByteArray& key) { return Error(core_.swarm_leave_peer(from_packed(key))); }
  // The return value is only an Error. The key of the stored data reaches the script as the
  // argument of the dht_put_complete signal, so a script has to connect to that signal to learn
  // it.
  Error dht_put(const PackedByteArray& data) { return Error(core_.dht_put(from_packed(data))); }
  Error dht_get(const PackedByteArray& key) { return Error(core_.dht_get(from_packed(key))); }
  Error dht_mutable_put(const PackedByteArray& data, int64_t seq) {
    // seq stays 64 bits wide all the way through and does not go through narrow, unlike ports and
    // peer ids. Narrowing it would turn every sequence number above 2147483647 into -1.
    return Error(core_.dht_mutable_put(from_packed(data), seq));
  }
  Error dht_mutable_get(const PackedByteArray& key, int64_t min_seq) {
    return Error(core_.dht_mutable_get(from_packed(key), min_seq));
  }
  Error set_bind_address(const String& address) { return Error(core_.set_bind_address(address.utf8().get_data())); }
  Error set_relay_enabled(bool enabled) { return Error(core_.set_relay_enabled(enabled)); }
  Error set_force_relay(bool enabled) { return Error(core_.set_force_relay(enabled)); }
  Dictionary get_dht_status() const { return dht_status_dictionary(core_.get_dht_status()); }
  Dictionary get_swarm_status() const { return swarm_status_dictionary(core_.get_swarm_status()); }
  // Builds a new Array on each call, with one Dictionary per connection in the order the core
  // lists them. Changing the result in a script has no effect on the connections.
  Array get_connection_diagnostics() const {
    Array out;
    for (const ConnectionDiagnostic& c : core_.get_connection_diagnostics()) out.push_back(diagnostic_dictionary(c));
    return out;
  }
  String get_peer_path(int64_t peer_id) const { return String(core_.get_peer_path(narrow(peer_id))); }

  // ---- for other classes of this library (the overlay node) ----
  UdxTransport& owned_transport() override { return core_.transport(); }

 protected:
  // Runs when ClassDB registers the class. The strings are the names scripts use, and the argument
  // names have to follow the order of the C++ parameters. A public method that is not listed here
  // or in _bind_dht_methods cannot be called from a script.
  static void _bind_methods() {
    ClassDB::bind_method(D_METHOD("create_server", "port"), &CorvaneMultiplayerPeer::create_server);
    ClassDB::bind_method(D_METHOD("create_client", "address", "port"), &CorvaneMultiplayerPeer::create_client);
    ClassDB::bind_method(D_METHOD("create_server_with_keypair", "port", "public_key", "secret_key"),
                         &CorvaneMultiplayerPeer::create_server_with_keypair);
    ClassDB::bind_method(D_METHOD("create_client_with_key", "address", "port", "remote_public_key"),
                         &CorvaneMultiplayerPeer::create_client_with_key);
    ClassDB::bind_method(D_METHOD("generate_keypair"), &CorvaneMultiplayerPeer::generate_keypair);
    ClassDB::bind_method(D_METHOD("generate_dht_keypair"), &CorvaneMultiplayerPeer::generate_dht_keypair);
    ClassDB::bind_method(D_METHOD("get_stats"), &CorvaneMultiplayerPeer::get_stats);
    ClassDB::bind_method(D_METHOD("get_peer_public_key", "peer_id"), &CorvaneMultiplayerPeer::get_peer_public_key);
    ClassDB::bind_method(D_METHOD("get_peer_rtt", "peer_id"), &CorvaneMultiplayerPeer::get_peer_rtt);
    _bind_dht_methods();

    const auto bytes = Variant::PACKED_BYTE_ARRAY;
    // Argument order and types must match the emit_signal calls further down, because the compiler
    // does not compare the two. peer_connected and peer_disconnected are emitted as well but not
    // added here, since the engine's MultiplayerPeer already declares them.
    ADD_SIGNAL(MethodInfo("swarm_connection", PropertyInfo(Variant::INT, "peer_id"), PropertyInfo(bytes, "public_key"),
                          PropertyInfo(Variant::BOOL, "is_client")));
    ADD_SIGNAL(MethodInfo("dht_peer_found", PropertyInfo(bytes, "public_key")));
    ADD_SIGNAL(MethodInfo("dht_put_complete", PropertyInfo(bytes, "key")));
    ADD_SIGNAL(MethodInfo("dht_get_complete", PropertyInfo(bytes, "key"), PropertyInfo(bytes, "value")));
    ADD_SIGNAL(MethodInfo("dht_mutable_put_complete", PropertyInfo(Variant::BOOL, "success")));
    ADD_SIGNAL(MethodInfo("dht_mutable_get_complete", PropertyInfo(bytes, "public_key"), PropertyInfo(bytes, "value"),
                          PropertyInfo(Variant::INT, "seq")));
  }

  // Takes effect only through the call in _bind_methods; ClassDB does not look for this name
  // itself. A new DHT method needs a line here as well as its wrapper above.
  static void _bind_dht_methods() {
    using C = CorvaneMultiplayerPeer;
    ClassDB::bind_method(D_METHOD("join_dht", "public_key", "secret_key", "bootstrap_nodes"), &C::join_dht);
    ClassDB::bind_method(D_METHOD("listen_on_dht"), &C::listen_on_dht);
    ClassDB::bind_method(D_METHOD("connect_to_peer", "remote_public_key"), &C::connect_to_peer);
    ClassDB::bind_method(D_METHOD("announce_topic", "topic"), &C::announce_topic);
    ClassDB::bind_method(D_METHOD("lookup_topic", "topic"), &C::lookup_topic);
    ClassDB::bind_method(D_METHOD("join_topic", "topic", "server", "client"), &C::join_topic);
    ClassDB::bind_method(D_METHOD("leave_topic", "topic"), &C::leave_topic);
    ClassDB::bind_method(D_METHOD("swarm_join", "topic", "server", "client"), &C::swarm_join);
    ClassDB::bind_method(D_METHOD("swarm_leave", "topic"), &C::swarm_leave);
    ClassDB::bind_method(D_METHOD("swarm_join_peer", "public_key"), &C::swarm_join_peer);
    ClassDB::bind_method(D_METHOD("swarm_leave_peer", "public_key"), &C::swarm_leave_peer);
    ClassDB::bind_method(D_METHOD("dht_put", "data"), &C::dht_put);
    ClassDB::bind_method(D_METHOD("dht_get", "key"), &C::dht_get);
    ClassDB::bind_method(D_METHOD("dht_mutable_put", "data", "seq"), &C::dht_mutable_put);
    ClassDB::bind_method(D_METHOD("dht_mutable_get", "public_key", "min_seq"), &C::dht_mutable_get);
    ClassDB::bind_method(D_METHOD("get_dht_status"), &C::get_dht_status);
    ClassDB::bind_method(D_METHOD("get_swarm_status"), &C::get_swarm_status);
    ClassDB::bind_method(D_METHOD("get_connection_diagnostics"), &C::get_connection_diagnostics);
    // Extensions: the local address to bind, relaying, and the path a connection took.
    ClassDB::bind_method(D_METHOD("set_bind_address", "address"), &C::set_bind_address);
    ClassDB::bind_method(D_METHOD("set_relay_enabled", "enabled"), &C::set_relay_enabled);
    ClassDB::bind_method(D_METHOD("set_force_relay", "enabled"), &C::set_force_relay);
    ClassDB::bind_method(D_METHOD("get_peer_path", "peer_id"), &C::get_peer_path);
    // Declared here, apart from the other signals, but registered in the same pass, as
    // _bind_methods calls this function before it adds its own.
    ADD_SIGNAL(MethodInfo("peer_connect_failed", PropertyInfo(Variant::PACKED_BYTE_ARRAY, "public_key"),
                          PropertyInfo(Variant::STRING, "reason")));
  }

 private:
  // Script integers are 64-bit; values outside 32 bits become -1, which every check refuses.
  static int32_t narrow(int64_t v) { return v < INT32_MIN || v > INT32_MAX ? -1 : int32_t(v); }

  // ---- PeerSignalSink: the plain class's signals become engine signals ----
  void peer_connected(int32_t id) override { emit_signal("peer_connected", int64_t(id)); }
  void peer_disconnected(int32_t id) override { emit_signal("peer_disconnected", int64_t(id)); }
  void dht_peer_found(const std::vector<uint8_t>& key) override { emit_signal("dht_peer_found", to_packed(key)); }
  // The id is widened because the signal declares its argument as a script INT, and the key is
  // copied into an engine array, so handlers may keep it after the core's vector is gone.
  void swarm_connection(int32_t peer_id, const std::vector<uint8_t>& key, bool is_client) override {
    emit_signal("swarm_connection", int64_t(peer_id), to_packed(key), is_client);
  }
  void dht_put_complete(const std::vector<uint8_t>& key) override { emit_signal("dht_put_complete", to_packed(key)); }
  void dht_get_complete(const std::vector<uint8_t>& key, const std::vector<uint8_t>& value) override {
    emit_signal("dht_get_complete", to_packed(key), to_packed(value));
  }
  void dht_mutable_put_complete(bool success) override { emit_signal("dht_mutable_put_complete", success); }
  void dht_mutable_get_complete(const std::vector<uint8_t>& key, const std::vector<uint8_t>& value,
                                int64_t seq) override {
    emit_signal("dht_mutable_get_complete", to_packed(key), to_packed(value), seq);
  }
  // No peer id is sent, only the key, so a script has to match a failure to its connect_to_peer
  // call by the public key.
  void peer_connect_failed(const std::vector<uint8_t>& key, const std::string& reason) override {
    emit_signal("peer_connect_failed", to_packed(key), String(reason));
  }

  // ---- PeerConsole ----
  void print(const std::string& line) override { UtilityFunctions::print(String(line)); }

  // Holds the whole state of the peer; the wrapper has no other field. As a member it is destroyed
  // before the base classes, so the sink and console it points to are still there while it shuts
  // down.
  corvane::CorvaneMultiplayerPeer core_;
};

namespace {

// The binding calls this once for each level the engine brings up. Without the level check, the
// classes would be registered again when the editor level follows the scene level.
void initialize(ModuleInitializationLevel p_level) {
  if (p_level != MODULE_INITIALIZATION_LEVEL_SCENE) return;
  ClassDB::register_class<CorvaneMultiplayerPeer>();
  register_vael_overlay();
}

// Nothing is left to do here, because the binding calls ClassDB::deinitialize for the level right
// after this callback.
void terminate(ModuleInitializationLevel) {}

}  // namespace

}  // namespace corvane::binding

// extern "C" keeps the exported name unmangled, so the engine can find the function by its plain
// name when it loads the library.
extern "C" GDExtensionBool GDE_EXPORT corvane_peer_library_init(GDExtensionInterfaceGetProcAddress p_get_proc_address,
                                                                GDExtensionClassLibraryPtr p_library,
                                                                GDExtensionInitialization* r_initialization) {
  // Constructing the InitObject resets the stored callbacks and level, so it has to come before
  // the three setters, and init() has to come last because it reads the level. The object can be a
  // local: the callbacks live in static storage and outlast this function.
  godot::GDExtensionBinding::InitObject init_obj(p_get_proc_address, p_library, r_initialization);
  init_obj.register_initializer(corvane::binding::initialize);
  init_obj.register_terminator(corvane::binding::terminate);
  init_obj.set_minimum_library_initialization_level(godot::MODULE_INITIALIZATION_LEVEL_SCENE);
  return init_obj.init();
}
