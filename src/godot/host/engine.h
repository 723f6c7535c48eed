#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "godot/gdextension_interface.h"
#include "godot/host/class_database.h"
#include "godot/host/handle.h"
#include "godot/ptr_to_arg.h"
#include "godot/variant.h"

namespace godot::host {

class MultiplayerLoop;

struct Connection {
  String signal;
  Callable callable;
};

// The engine's side of one object: its class, the extension instance bound to it, its reference
// count and its signal connections. The address is the GDExtensionObjectPtr libraries hold.
struct ObjectRecord {
  uint64_t id = 0;
  String class_name;
  Object* instance = nullptr;
  // Frees the instance: the extension class's free function, or null for a plain delete.
  GDExtensionClassFreeInstance free_instance = nullptr;
  void* free_userdata = nullptr;
  const ClassRecord* extension_class = nullptr;  // the class whose overrides the object runs
  bool ref_counted = false;
  int64_t reference_count = 0;
  bool dying = false;
  std::vector<Connection> connections;
};

enum class OutputKind { kPrint, kError, kWarning };
const char* to_string(OutputKind kind);

// The engine. It loads one extension library through its entry, keeps the class database, makes
// objects, calls their methods by name, delivers signals, runs frames and captures the console and
// the error and warning outputs. One Engine exists at a time (libraries reach it through global
// interface functions, as they reach the one engine of a game); all calls come from one thread,
// except the outputs, which any thread may write.
class Engine {
 public:
  Engine();
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  static Engine* current();

  // The version the engine claims to libraries; 4.6.0 unless set before loading.
  void set_version(uint32_t major, uint32_t minor, uint32_t patch);
  GDExtensionGodotVersion version() const;

  // Opens a library with the platform's loader, runs its entry and the initialization levels up to
  // up_to, in order. Errors: ERR_CANT_OPEN (library or symbol missing), ERR_CANT_CREATE (the entry
  // refused, e.g. an engine too old), ERR_ALREADY_IN_USE (a library is loaded already).
  Error load_library(const std::string& path, const std::string& entry_symbol,
                     GDExtensionInitializationLevel up_to = GDEXTENSION_INITIALIZATION_SCENE);
  // The same for an entry linked into this program.
  Error load_entry(GDExtensionInitializationFunction entry, const std::string& name = "in-process",
                   GDExtensionInitializationLevel up_to = GDEXTENSION_INITIALIZATION_SCENE);
  // Runs the remaining initialization levels up to the given one.
  void initialize_to(GDExtensionInitializationLevel level);
  // Frees every object, deinitializes the levels in reverse order and closes the library.
  void unload();
  bool is_loaded() const { return library_ != nullptr; }
  GDExtensionInitializationLevel minimum_initialization_level() const;
  // The highest level initialized, or -1.
  int initialized_level() const;

  // Captured outputs, oldest first.
  std::vector<std::string> printed() const { return output(OutputKind::kPrint); }
  std::vector<std::string> errors() const { return output(OutputKind::kError); }
  std::vector<std::string> warnings() const { return output(OutputKind::kWarning); }
  void clear_output();
  // Also writes every line to standard output (prints) or standard error ("ERROR: ", "WARNING: ").
  void set_echo(bool echo) {
    std::lock_guard<std::mutex> lock(output_mutex_);
    echo_ = echo;
  }
  void write_output(OutputKind kind, const std::string& text);

  const ClassDatabase& classes() const { return classes_; }
  bool class_exists(const String& name) const { return classes_.exists(name); }
  bool is_parent_class(const String& cls, const String& ancestor) const {
    return classes_.is_parent_class(cls, ancestor);
  }
  // Whether instances of cls run an override of the named engine virtual.
  bool class_overrides(const String& cls, const String& virtual_name) const;

  // A new object of the class, or an invalid handle (and an error) when it cannot be made.
  Handle instantiate(const String& class_name);
  // A handle on an object the engine knows (e.g. one a method returned); invalid otherwise.
  Handle handle_of(const Object* object);
  // Calls a method by name, as a script would; errors are reported and returned in r_error.
  Variant callv(const Handle& object, const String& method, const Array& args, GDExtensionCallError* r_error = nullptr);
  Error connect(const Handle& object, const String& signal, const Callable& callable);
  Error disconnect(const Handle& object, const String& signal, const Callable& callable);
  // Frees an object that is not reference counted (a node); reference counted ones go with their
  // last reference.
  void free(const Handle& object);
  size_t object_count() const { return objects_.size(); }

  // One frame: each multiplayer loop polls its peer, then every node's "_process" runs.
  void process_frame(double delta = 1.0 / 60.0);

  // Calls an engine virtual of the object by name; false (with an error naming the virtual) when
  // the object's class does not override it. r_ret may be null for void virtuals.
  template <typename R, typename... Args>
  bool call_virtual(ObjectRecord& object, const char* name, R* r_ret, const Args&... args);
  template <typename R, typename... Args>
  bool call_virtual(const Handle& object, const char* name, R* r_ret, const Args&... args) {
    ObjectRecord* r = record(object.id());
    return r != nullptr && call_virtual(*r, name, r_ret, args...);
  }

  // Used by handles, loops and the interface functions.
  ObjectRecord* record(uint64_t id);
  ObjectRecord* record_of(const Object* instance);
  bool reference(ObjectRecord& r);
  bool unreference(ObjectRecord& r);
  void destroy(ObjectRecord& r);
  Variant callp(ObjectRecord& r, const String& method, const Variant* const* args, int argc,
                GDExtensionCallError& r_error);
  Error emit(ObjectRecord& r, const String& signal, const Variant* const* args, int argc);
  Error connect(ObjectRecord& r, const String& signal, const Callable& callable);
  Error disconnect(ObjectRecord& r, const String& signal, const Callable& callable);
  bool is_connected(const ObjectRecord& r, const String& signal, const Callable& callable) const;
  ObjectRecord* construct(const String& native_class);
  void set_instance(ObjectRecord& r, const String& class_name, Object* instance);
  ClassDatabase& class_database() { return classes_; }
  GDExtensionClassLibraryPtr library_token() { return &library_token_; }
  void add_loop(MultiplayerLoop* loop) { loops_.push_back(loop); }
  void remove_loop(MultiplayerLoop* loop);
  void report_error(const std::string& text) { write_output(OutputKind::kError, text); }

 private:
  struct Library;

  std::vector<std::string> output(OutputKind kind) const;
  Error run_entry(GDExtensionInitializationFunction entry, const std::string& name,
                  GDExtensionInitializationLevel up_to);
  void free_all_objects();
  GDExtensionClassCallVirtual find_virtual(const ObjectRecord& r, const char* name);
  void invoke(const Callable& callable, const Variant* const* args, int argc);
  bool check_arguments(const ObjectRecord& r, const MethodRecord& m, const Variant* const* args, int argc,
                       GDExtensionCallError& r_error);
  void report_call_error(const ObjectRecord& r, const String& method, const Variant* const* args, int argc,
                         const GDExtensionCallError& error);
  void check_signal_arguments(const ObjectRecord& r, const SignalRecord& s, const Variant* const* args, int argc);
  void run_process(double delta);
  void report_missing_virtual(const ObjectRecord& r, const char* name);

  uint32_t version_[3] = {4, 6, 0};
  std::string version_string_;
  GDExtensionLegacyInterface legacy_{};
  ClassDatabase classes_;
  std::unique_ptr<Library> library_;
  char library_token_ = 0;  // its address identifies the library to the interface functions
  std::map<uint64_t, std::unique_ptr<ObjectRecord>> objects_;
  std::unordered_map<const Object*, ObjectRecord*> by_instance_;
  std::vector<MultiplayerLoop*> loops_;

  mutable std::mutex output_mutex_;
  std::vector<std::pair<OutputKind, std::string>> output_;
  bool echo_ = false;
};

template <typename T>
typename internal::PtrToArg<T>::EncodeT encode_virtual_argument(const T& value) {
  typename internal::PtrToArg<T>::EncodeT encoded{};
  internal::PtrToArg<T>::encode(value, &encoded);
  return encoded;
}

template <typename R, typename... Args>
bool Engine::call_virtual(ObjectRecord& r, const char* name, R* r_ret, const Args&... args) {
  GDExtensionClassCallVirtual fn = r.instance == nullptr ? nullptr : find_virtual(r, name);
  if (fn == nullptr) {
    report_missing_virtual(r, name);
    return false;
  }
  std::tuple<typename internal::PtrToArg<Args>::EncodeT...> encoded{encode_virtual_argument(args)...};
  const void* pointers[sizeof...(Args) + 1] = {};
  std::apply(
      [&](auto&... slot) {
        size_t i = 0;
        ((pointers[i++] = &slot), ...);
      },
      encoded);
  if constexpr (std::is_void_v<R>) {
    (void)r_ret;
    fn(r.instance, pointers, nullptr);
  } else {
    typename internal::PtrToArg<R>::EncodeT result{};
    fn(r.instance, pointers, &result);
    if (r_ret != nullptr) *r_ret = internal::PtrToArg<R>::convert(&result);
  }
  return true;
}

}  // namespace godot::host
