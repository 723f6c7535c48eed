#pragma once

#include <array>
#include <cstdint>

#include "godot/callable.h"
#include "godot/defs.h"
#include "godot/gdextension_interface.h"
#include "godot/string.h"
#include "godot/variant.h"

namespace godot {

class ClassDB;

// Marks an extension class: its name, its base, and access for ClassDB to _bind_methods.
#define GDCLASS(m_class, m_inherits)                                                             \
 private:                                                                                        \
  friend class ::godot::ClassDB;                                                                 \
                                                                                                 \
 public:                                                                                         \
  using self_type = m_class;                                                                     \
  using parent_type = m_inherits;                                                                \
  static constexpr bool is_extension_class = true;                                               \
  static const char* get_class_static() { return #m_class; }                                     \
  static const char* get_parent_class_static() { return m_inherits::get_class_static(); }        \
  static const char* get_native_class_static() { return m_inherits::get_native_class_static(); } \
                                                                                                 \
 private:

// The same for the engine's own classes that this binding mirrors.
#define GODOT_NATIVE_CLASS(m_class, m_inherits)                                           \
 private:                                                                                 \
  friend class ::godot::ClassDB;                                                          \
                                                                                          \
 public:                                                                                  \
  using self_type = m_class;                                                              \
  using parent_type = m_inherits;                                                         \
  static constexpr bool is_extension_class = false;                                       \
  static const char* get_class_static() { return #m_class; }                              \
  static const char* get_parent_class_static() { return m_inherits::get_class_static(); } \
  static const char* get_native_class_static() { return #m_class; }                       \
                                                                                          \
 private:

// The base of every engine object. The engine keeps the object's class, signals, connections and
// reference count; this side holds the engine object's handle (_owner) and reaches it only through
// the interface functions. Objects are made with memnew (or by the engine) and only then have an
// owner: constructors must not emit signals.
class Object {
 public:
  using self_type = Object;
  static constexpr bool is_extension_class = false;
  static const char* get_class_static() { return "Object"; }
  static const char* get_parent_class_static() { return ""; }
  static const char* get_native_class_static() { return "Object"; }

  Object() = default;
  virtual ~Object() = default;
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;

  String get_class() const;
  // The object's class is p_class or derives from it.
  bool is_class(const String& p_class) const;
  uint64_t get_instance_id() const;

  template <typename... Args>
  Error emit_signal(const StringName& p_signal, const Args&... p_args) {
    std::array<Variant, sizeof...(Args)> values{Variant(p_args)...};
    std::array<const Variant*, sizeof...(Args) + 1> pointers{};
    for (size_t i = 0; i < values.size(); i++) pointers[i] = &values[i];
    return emit_signalp(p_signal, pointers.data(), static_cast<int>(values.size()));
  }
  Error emit_signalp(const StringName& p_signal, const Variant** p_args, int p_argcount);
  // Flags are accepted for the engine's signature and not interpreted.
  Error connect(const StringName& p_signal, const Callable& p_callable, uint32_t p_flags = 0);
  void disconnect(const StringName& p_signal, const Callable& p_callable);
  bool is_connected(const StringName& p_signal, const Callable& p_callable) const;
  // Calls a method by name through the engine, as a script would.
  Variant callv(const StringName& p_method, const Array& p_arguments);

  template <typename T>
  static T* cast_to(Object* p_object);
  template <typename T>
  static const T* cast_to(const Object* p_object);

  // The engine object; null until the engine has it.
  GDExtensionObjectPtr _owner = nullptr;

 protected:
  static void _bind_methods() {}
  template <typename T, typename B>
  static void register_virtuals() {}

  friend class ClassDB;
};

namespace internal {

// Creates the engine object for a fresh instance and binds the two together.
void bind_to_engine(Object* p_object, const char* p_class, const char* p_native_class);
void destroy(Object* p_object);

template <typename T>
T* post_initialize(T* p_object) {
  bind_to_engine(p_object, T::get_class_static(), T::get_native_class_static());
  return p_object;
}

}  // namespace internal

template <typename T>
T* Object::cast_to(Object* p_object) {
  if (p_object == nullptr) return nullptr;
  // An object the engine does not know can only have been made in this library.
  if (p_object->_owner == nullptr) return dynamic_cast<T*>(p_object);
  return p_object->is_class(T::get_class_static()) ? static_cast<T*>(p_object) : nullptr;
}

template <typename T>
const T* Object::cast_to(const Object* p_object) {
  return cast_to<T>(const_cast<Object*>(p_object));
}

}  // namespace godot

// Allocates an object and introduces it to the engine; memdelete destroys it through the engine.
#define memnew(m_class) (::godot::internal::post_initialize(new m_class))

namespace godot {
template <typename T>
void memdelete(T* p_object) {
  if (p_object != nullptr) internal::destroy(p_object);
}
}  // namespace godot
