#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "godot/gdextension_interface.h"
#include "godot/variant.h"

namespace godot {
class Object;
}

namespace godot::host {

class Engine;
struct ObjectRecord;

// A typed, named argument of a method or signal. Type Nil stands for any Variant.
struct ArgumentInfo {
  String name;
  Variant::Type type = Variant::NIL;
  String class_name;  // for objects: the class they must be, or empty
};

// The engine side of a method of a native class.
using NativeMethod = Variant (*)(Engine& engine, ObjectRecord& self, const Variant* const* args);

struct MethodRecord {
  String name;
  std::vector<ArgumentInfo> arguments;
  bool has_return = false;
  Variant::Type return_type = Variant::NIL;
  bool is_const = false;
  // An extension's method, or a native one.
  GDExtensionClassMethodCall call_func = nullptr;
  void* method_userdata = nullptr;
  NativeMethod native = nullptr;
};

struct SignalRecord {
  String name;
  std::vector<ArgumentInfo> arguments;
};

struct ClassRecord {
  String name;
  String parent;  // empty for Object
  bool is_extension = false;
  bool instantiable = false;
  GDExtensionClassLibraryPtr library = nullptr;
  GDExtensionClassCreationInfo creation{};  // extension classes
  Object* (*native_create)() = nullptr;     // native classes
  std::vector<MethodRecord> methods;        // in registration order
  std::vector<SignalRecord> signals;
  std::vector<String> virtuals;  // native classes: the virtuals an extension may override
  // Extension classes: overrides already asked for, as the engine keeps them.
  mutable std::map<std::string, GDExtensionClassCallVirtual, std::less<>> virtual_cache;
};

// The engine's class database: the native classes and those libraries register.
class ClassDatabase {
 public:
  ClassDatabase();

  const ClassRecord* find(const String& name) const;
  ClassRecord* find(const String& name);
  bool exists(const String& name) const { return find(name) != nullptr; }
  // True when cls is ancestor or derives from it.
  bool is_parent_class(const String& cls, const String& ancestor) const;
  String get_parent_class(const String& cls) const;
  std::vector<String> class_list() const;

  // Looks a method or signal up in the class and then in its ancestors.
  const MethodRecord* find_method(const String& cls, const String& method) const;
  const SignalRecord* find_signal(const String& cls, const String& signal) const;
  // The nearest extension class of cls, or null for a native one.
  const ClassRecord* nearest_extension(const String& cls) const;
  // The override of a virtual that an instance of cls would run, or null.
  GDExtensionClassCallVirtual get_virtual(const String& cls, const char* name) const;
  static GDExtensionClassCallVirtual get_virtual(const ClassRecord& extension, const char* name);
  // The name of the native class that declares the virtual, or empty.
  String virtual_owner(const String& cls, const String& name) const;

  // Each returns an empty text on success and the engine's complaint otherwise.
  std::string register_extension(GDExtensionClassLibraryPtr library, const String& name, const String& parent,
                                 const GDExtensionClassCreationInfo& info);
  std::string add_method(GDExtensionClassLibraryPtr library, const String& cls, MethodRecord method);
  std::string add_signal(GDExtensionClassLibraryPtr library, const String& cls, SignalRecord signal);
  std::string unregister_extension(GDExtensionClassLibraryPtr library, const String& name);
  // Drops every class a library left behind; returns their names.
  std::vector<String> remove_library(GDExtensionClassLibraryPtr library);

 private:
  void add_native_classes();
  ClassRecord* extension_of(GDExtensionClassLibraryPtr library, const String& cls, std::string& error);

  std::vector<std::unique_ptr<ClassRecord>> classes_;  // in registration order
};

}  // namespace godot::host
