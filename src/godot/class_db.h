#pragma once

#include <type_traits>
#include <vector>

#include "godot/gdextension_interface.h"
#include "godot/method_bind.h"
#include "godot/object.h"
#include "godot/property_info.h"
#include "godot/string.h"

namespace godot {

// A method's name and its argument names, as D_METHOD("name", "arg1", ...) gives them.
struct MethodDefinition {
  template <typename... Args>
  explicit MethodDefinition(const char* p_name, const Args&... p_args) : name(p_name), args{StringName(p_args)...} {}

  StringName name;
  std::vector<StringName> args;
};

#define D_METHOD(...) ::godot::MethodDefinition(__VA_ARGS__)
#define ADD_SIGNAL(m_signal) ::godot::ClassDB::add_signal(get_class_static(), m_signal)

// Registers an override of the engine virtual m_name when class T (the one being registered)
// declares its own, as the engine finds overrides by name. Used inside register_virtuals<T, B>.
#define GODOT_BIND_VIRTUAL(m_name)                                                            \
  if constexpr (!std::is_same_v<decltype(&B::m_name), decltype(&T::m_name)>) {                \
    ::godot::ClassDB::bind_virtual_method(T::get_class_static(), #m_name,                     \
                                          &::godot::internal::VirtualCall<&T::m_name>::call); \
  }

// The library's side of class registration. Classes are registered, while the engine runs an
// initialisation level, from the library's initializer; they are unregistered when that level is
// deinitialized, in reverse order.
class ClassDB {
 public:
  template <typename T>
  static void register_class(bool p_virtual = false) {
    register_class_impl<T>(p_virtual, false);
  }
  template <typename T>
  static void register_abstract_class() {
    register_class_impl<T>(false, true);
  }

  // Binds a method of the class being registered; the definition names every argument. Returns
  // null (after reporting why) when the names do not match the method.
  template <typename M>
  static MethodBind* bind_method(const MethodDefinition& p_definition, M p_method) {
    return bind_methodfi(internal::create_method_bind(p_method), p_definition);
  }

  static void add_signal(const StringName& p_class, const MethodInfo& p_signal);
  static void bind_virtual_method(const StringName& p_class, const StringName& p_method,
                                  GDExtensionClassCallVirtual p_call);

  // Called by the binding as the engine runs the levels.
  static void initialize(GDExtensionInitializationLevel p_level);
  static void deinitialize(GDExtensionInitializationLevel p_level);
  static GDExtensionInitializationLevel current_level();

 private:
  template <typename T>
  static void register_class_impl(bool p_virtual, bool p_abstract) {
    static_assert(std::is_same_v<typename T::self_type, T>, "declare the class with GDCLASS(T, Base)");
    static_assert(T::is_extension_class, "engine classes are not registered by the library");
    using Parent = typename T::parent_type;
    GDExtensionClassCreateInstance create = nullptr;
    if constexpr (!std::is_abstract_v<T>) {
      if (!p_abstract) create = &create_instance<T>;
    }
    if (!begin_class(T::get_class_static(), Parent::get_class_static(), p_virtual, p_abstract, create)) return;
    T::template register_virtuals<T, Parent>();
    if (&T::_bind_methods != &Parent::_bind_methods) T::_bind_methods();
    end_class();
  }

  template <typename T>
  static GDExtensionObjectPtr create_instance(void*) {
    T* object = memnew(T);
    if (object->_owner == nullptr) {
      delete object;
      return nullptr;
    }
    return object->_owner;
  }

  static bool begin_class(const char* p_name, const char* p_parent, bool p_virtual, bool p_abstract,
                          GDExtensionClassCreateInstance p_create);
  static void end_class();
  static MethodBind* bind_methodfi(MethodBind* p_bind, const MethodDefinition& p_definition);
};

}  // namespace godot
