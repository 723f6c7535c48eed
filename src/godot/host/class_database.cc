/*
 * Keeps the host's records of native classes and of the classes that extension libraries register,
 * and answers lookups by name. Classes refer to their parent by name, so inherited lookups climb
 * from record to record until find returns null. The functions that register, add or unregister
 * return an empty string on success and the error message otherwise. A class must be registered
 * before its methods, signals and derived classes.
 */
#include "godot/host/class_database.h"

#include <algorithm>
#include <string_view>

namespace godot::host {

ClassDatabase::ClassDatabase() { add_native_classes(); }

// Each record is held by its own pointer, so a result stays valid while other classes are added,
// until its own class is removed.
const ClassRecord* ClassDatabase::find(const String& name) const {
  for (const auto& c : classes_) {
    if (c->name == name) return c.get();
  }
  return nullptr;
}

// Dropping const is sound because this overload runs only on a non-const database.
ClassRecord* ClassDatabase::find(const String& name) {
  return const_cast<ClassRecord*>(static_cast<const ClassDatabase*>(this)->find(name));
}

// A class counts as its own ancestor, provided it exists; an unknown cls gives false even when
// both names are equal.
bool ClassDatabase::is_parent_class(const String& cls, const String& ancestor) const {
  for (const ClassRecord* c = find(cls); c != nullptr; c = find(c->parent)) {
    if (c->name == ancestor) return true;
  }
  return false;
}

String ClassDatabase::get_parent_class(const String& cls) const {
  const ClassRecord* c = find(cls);
  return c == nullptr ? String() : c->parent;
}

std::vector<String> ClassDatabase::class_list() const {
  std::vector<String> names;
  for (const auto& c : classes_) names.push_back(c->name);
  return names;
}

// Starts at the class itself, so a method of a derived class hides one of the same name further
// up.
const MethodRecord* ClassDatabase::find_method(const String& cls, const String& method) const {
  for (const ClassRecord* c = find(cls); c != nullptr; c = find(c->parent)) {
    for (const MethodRecord& m : c->methods) {
      if (m.name == method) return &m;
    }
  }
  return nullptr;
}

const SignalRecord* ClassDatabase::find_signal(const String& cls, const String& signal) const {
  for (const ClassRecord* c = find(cls); c != nullptr; c = find(c->parent)) {
    for (const SignalRecord& s : c->signals) {
      if (s.name == signal) return &s;
    }
  }
  return nullptr;
}

const ClassRecord* ClassDatabase::nearest_extension(const String& cls) const {
  for (const ClassRecord* c = find(cls); c != nullptr; c = find(c->parent)) {
    if (c->is_extension) return c;
  }
  return nullptr;
}

// Asking the nearest extension class is enough: the library's own get_virtual searches the
// ancestors, and register_extension rejects a base from another library.
GDExtensionClassCallVirtual ClassDatabase::get_virtual(const String& cls, const char* name) const {
  const ClassRecord* ext = nearest_extension(cls);
  return ext == nullptr ? nullptr : get_virtual(*ext, name);
}

// Asks the library at most once per name for each record. A null answer is cached too, so an
// override bound after the first lookup of its name is not seen.
GDExtensionClassCallVirtual ClassDatabase::get_virtual(const ClassRecord& extension, const char* name) {
  auto it = extension.virtual_cache.find(std::string_view(name));
  if (it != extension.virtual_cache.end()) return it->second;
  GDExtensionClassCallVirtual fn = nullptr;
  if (extension.creation.get_virtual_func != nullptr) {
    fn = extension.creation.get_virtual_func(extension.creation.class_userdata, name);
  }
  extension.virtual_cache.emplace(name, fn);
  return fn;
}

String ClassDatabase::virtual_owner(const String& cls, const String& name) const {
  for (const ClassRecord* c = find(cls); c != nullptr; c = find(c->parent)) {
    if (std::find(c->virtuals.begin(), c->virtuals.end(), name) != c->virtuals.end()) return c->name;
  }
  return String();
}

// The checks run before anything is stored, so a refused class leaves the database as it was. The
// parent has to exist already, which puts every extension class after its base in classes_.
std::string ClassDatabase::register_extension(GDExtensionClassLibraryPtr library, const String& name,
                                              const String& parent, const GDExtensionClassCreationInfo& info) {
  if (name.is_empty()) return "Attempt to register a class with an empty name.";
  if (exists(name)) return "Class '" + name.std_str() + "' already exists.";
  const ClassRecord* base = find(parent);
  if (base == nullptr) return "Parent class name '" + parent.std_str() + "' of '" + name.std_str() + "' not found.";
  if (base->is_extension && base->library != library) {
    return "Class '" + name.std_str() + "' cannot derive from another library's class '" + parent.std_str() + "'.";
  }
  auto c = std::make_unique<ClassRecord>();
  c->name = name;
  c->parent = parent;
  c->is_extension = true;
  c->library = library;
  // Copied because the caller's struct may be a local, as in ClassDB::begin_class. The userdata
  // pointer inside still belongs to the library.
  c->creation = info;
  // All three conditions are needed: a class may lack a create function without being flagged
  // abstract, as when its C++ type is abstract.
  c->instantiable = !info.is_virtual && !info.is_abstract && info.create_instance_func != nullptr;
  classes_.push_back(std::move(c));
  return std::string();
}

// Gate for the changes below: a library can alter only classes it registered itself. The error is
// written only when null is returned.
ClassRecord* ClassDatabase::extension_of(GDExtensionClassLibraryPtr library, const String& cls, std::string& error) {
  ClassRecord* c = find(cls);
  if (c == nullptr || !c->is_extension || c->library != library) {
    error = "Class '" + cls.std_str() + "' is not a class of this library.";
    return nullptr;
  }
  return c;
}

// Only the class's own methods are checked for duplicates, so a derived class may add a name its
// parent has.
std::string ClassDatabase::add_method(GDExtensionClassLibraryPtr library, const String& cls, MethodRecord method) {
  std::string error;
  ClassRecord* c = extension_of(library, cls, error);
  if (c == nullptr) return error;
  for (const MethodRecord& m : c->methods) {
    if (m.name == method.name) return "Method '" + cls.std_str() + "::" + method.name.std_str() + "' already exists.";
  }
  c->methods.push_back(std::move(method));
  return std::string();
}

std::string ClassDatabase::add_signal(GDExtensionClassLibraryPtr library, const String& cls, SignalRecord signal) {
  std::string error;
  ClassRecord* c = extension_of(library, cls, error);
  if (c == nullptr) return error;
  // Unlike methods, signals are checked along the whole parent chain, so an inherited signal
  // cannot be declared again.
  if (find_signal(cls, signal.name) != nullptr) {
    return "Class '" + cls.std_str() + "' already has signal '" + signal.name.std_str() + "'.";
  }
  c->signals.push_back(std::move(signal));
  return std::string();
}

// Refused while another class names this one as parent, since that class's lookups would stop at
// the gap. Derived classes therefore have to go first.
std::string ClassDatabase::unregister_extension(GDExtensionClassLibraryPtr library, const String& name) {
  std::string error;
  if (extension_of(library, name, error) == nullptr) return error;
  for (const auto& c : classes_) {
    if (c->parent == name) {
      return "Class '" + name.std_str() + "' cannot be unregistered while '" + c->name.std_str() + "' derives from it.";
    }
  }
  // The search cannot fail, as extension_of has just found the class.
  classes_.erase(std::find_if(classes_.begin(), classes_.end(), [&](const auto& c) { return c->name == name; }));
  return std::string();
}

std::vector<String> ClassDatabase::remove_library(GDExtensionClassLibraryPtr library) {
  std::vector<String> removed;
  // Bases come before derived classes in the list, so going backwards removes and returns derived
  // classes first. Erasing at i moves only entries already visited.
  for (size_t i = classes_.size(); i-- > 0;) {
    if (classes_[i]->is_extension && classes_[i]->library == library) {
      removed.push_back(classes_[i]->name);
      classes_.erase(classes_.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
  return removed;
}

}  // namespace godot::host
