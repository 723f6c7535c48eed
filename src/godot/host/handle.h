#pragma once

#include <cstdint>
#include <initializer_list>

#include "godot/callable.h"
#include "godot/gdextension_interface.h"
#include "godot/variant.h"

namespace godot::host {

class Engine;

// A script's reference to an engine object. For reference-counted objects it holds a reference,
// so the object lives while a handle (or a Ref inside the library) does; nodes live until freed or
// until the engine unloads. A handle whose object is gone is invalid and every call on it fails.
class Handle {
 public:
  Handle() = default;
  Handle(Engine* engine, uint64_t id);
  Handle(const Handle& other);
  Handle(Handle&& other) noexcept;
  Handle& operator=(const Handle& other);
  Handle& operator=(Handle&& other) noexcept;
  ~Handle();

  bool is_valid() const;
  uint64_t id() const { return id_; }
  // The instance as the library sees it, for passing as an Object argument; null when invalid.
  Object* object() const;
  Variant variant() const { return Variant(object()); }
  String get_class() const;
  bool is_class(const String& cls) const;

  // Calls a method by name with the arguments converted to Variants.
  template <typename... Args>
  Variant call(const String& method, const Args&... args) const {
    return callv(method, Array::make(args...));
  }
  Variant callv(const String& method, const Array& args, GDExtensionCallError* r_error = nullptr) const;
  Error connect(const String& signal, const Callable& callable) const;
  Error disconnect(const String& signal, const Callable& callable) const;
  void free() const;

 private:
  void acquire();
  void release();

  Engine* engine_ = nullptr;
  uint64_t id_ = 0;
  bool holds_reference_ = false;
};

}  // namespace godot::host
