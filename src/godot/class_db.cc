/*
 * Keeps the library's table of its own classes and passes classes, methods and signals on to the
 * engine through the loaded interface functions. begin_class opens a class and makes it current,
 * and methods bound before end_class go to it. The engine later calls back into get_virtual,
 * free_instance and call_entry, handing back pointers it was given at registration, so the records
 * behind them must live until the class is unregistered. deinitialize drops the classes of one
 * level, newest first.
 */
#include "godot/class_db.h"

#include <map>
#include <memory>
#include <string>

#include "godot/interface.h"

namespace godot {
namespace {

// The address of a ClassInfo goes to the engine as class userdata and into the parent links of
// derived classes, so a record must not move once registered; State holds it by unique_ptr.
struct ClassInfo {
  std::string name;
  std::string parent_name;
  ClassInfo* parent = nullptr;  // the parent when it is a class of this library
  GDExtensionInitializationLevel level = GDEXTENSION_INITIALIZATION_CORE;
  std::map<std::string, std::unique_ptr<MethodBind>> methods;
  std::map<std::string, GDExtensionClassCallVirtual> virtuals;
};

// The map sorts by name, so the registration order that deinitialize needs is kept apart in a
// vector. Both hold the same names.
struct State {
  std::map<std::string, std::unique_ptr<ClassInfo>> classes;
  std::vector<std::string> order;  // registration order
  ClassInfo* current = nullptr;    // the class whose _bind_methods runs
  GDExtensionInitializationLevel level = GDEXTENSION_INITIALIZATION_CORE;
};

// A function-local static is built on first use, so it is ready even when called during static
// initialisation.
State& state() {
  static State s;
  return s;
}

const internal::Interface& gde() { return internal::gdextension_interface; }

void report(const std::string& message) { internal::print_error(message.c_str(), "ClassDB", __FILE__, __LINE__); }

ClassInfo* find_class(const std::string& name) {
  auto it = state().classes.find(name);
  return it == state().classes.end() ? nullptr : it->second.get();
}

// The pointer must have been stored as an Object*, because a cast from void* cannot adjust the
// address of a derived class.
void free_instance(void*, GDExtensionClassInstancePtr p_instance) { delete static_cast<Object*>(p_instance); }

// Overrides are found in the class or, failing that, in its ancestors within this library.
GDExtensionClassCallVirtual get_virtual(void* p_class_userdata, const char* p_name) {
  // GODOT_BIND_VIRTUAL skips functions a class merely inherits, hence the walk: if B derives from
  // A and only A declares the override, the search misses in B's map and finds it in A's.
  for (auto* info = static_cast<ClassInfo*>(p_class_userdata); info != nullptr; info = info->parent) {
    auto it = info->virtuals.find(p_name);
    if (it != info->virtuals.end()) return it->second;
  }
  return nullptr;
}

std::vector<GDExtensionPropertyInfo> to_c(const std::vector<PropertyInfo>& infos) {
  std::vector<GDExtensionPropertyInfo> out;
  for (const PropertyInfo& p : infos) out.push_back(internal::to_c(p));
  return out;
}

}  // namespace

// Both checks come before any change, so on false nothing is recorded and register_class_impl
// binds nothing. A null register function means the interface is not loaded yet.
bool ClassDB::begin_class(const char* p_name, const char* p_parent, bool p_virtual, bool p_abstract,
                          GDExtensionClassCreateInstance p_create) {
  State& s = state();
  if (gde().classdb_register_extension_class == nullptr) {
    report(std::string("Class '") + p_name + "' registered before the engine interface was loaded.");
    return false;
  }
  if (find_class(p_name) != nullptr) {
    report(std::string("Class '") + p_name + "' is already registered.");
    return false;
  }
  auto info = std::make_unique<ClassInfo>();
  info->name = p_name;
  info->parent_name = p_parent;
  // A parent in this library must be registered first; otherwise this stays null, as for an engine
  // class, and overrides inherited from it are not found.
  info->parent = find_class(p_parent);
  info->level = s.level;
  // The raw pointer given as userdata stays good after the move into the map below, since only
  // ownership moves and not the record.
  GDExtensionClassCreationInfo creation{p_virtual, p_abstract, 1, p_create, &free_instance, &get_virtual, info.get()};
  gde().classdb_register_extension_class(internal::library, p_name, p_parent, &creation);
  // Has to come before the move below, which leaves info null.
  s.current = info.get();
  s.order.push_back(p_name);
  s.classes[p_name] = std::move(info);
  return true;
}

void ClassDB::end_class() { state().current = nullptr; }

namespace {

// Why a bind cannot be registered, or empty when it can.
std::string bind_problem(const ClassInfo* info, const std::string& name, const MethodBind& bind,
                         const MethodDefinition& definition) {
  // Must be the first test, as the lines below read the class through info.
  if (info == nullptr) return "Method '" + name + "' bound outside of a class's _bind_methods.";
  std::string full = info->name + "::" + name;
  if (static_cast<int>(definition.args.size()) != bind.get_argument_count()) {
    return "Method '" + full + "' takes " + std::to_string(bind.get_argument_count()) + " arguments but " +
           std::to_string(definition.args.size()) + " argument names were given.";
  }
  // Looks only at this class's own methods, so a name already bound in a parent class can be bound
  // again here.
  if (info->methods.count(name) != 0) return "Method '" + full + "' is already bound.";
  return std::string();
}

// Reads the name and argument names back from the bind, so bind_methodfi sets them first. It has
// also checked that there is one name per argument, which keeps the index below in range.
void register_with_engine(const ClassInfo& info, const MethodBind& bind) {
  std::vector<PropertyInfo> args;
  for (int i = 0; i < bind.get_argument_count(); i++) {
    args.emplace_back(bind.get_argument_type(i), bind.get_argument_names()[static_cast<size_t>(i)], PROPERTY_HINT_NONE,
                      "", PROPERTY_USAGE_DEFAULT, bind.get_argument_class(i));
  }
  PropertyInfo result(bind.get_return_type(), "");
  std::vector<GDExtensionPropertyInfo> c_args = to_c(args);
  // A const method gets 1 | 4 = 5, any other gets 1.
  uint32_t flags = GDEXTENSION_METHOD_FLAGS_DEFAULT | (bind.is_const() ? GDEXTENSION_METHOD_FLAG_CONST : 0);
  std::string name = bind.get_name().std_str();
  // The strings and arrays here are locals that end with this function, so the engine can use them
  // only during the call. The bind itself lives on and comes back to call_entry as its userdata.
  GDExtensionClassMethodInfo method{name.c_str(),
                                    const_cast<MethodBind*>(&bind),
                                    &MethodBind::call_entry,
                                    flags,
                                    bind.has_return(),
                                    internal::to_c(result),
                                    static_cast<uint32_t>(c_args.size()),
                                    c_args.data()};
  gde().classdb_register_extension_class_method(internal::library, info.name.c_str(), &method);
}

}  // namespace

// Takes ownership at once, so a rejected bind is freed on return. The pointer returned on success
// is still owned by the class record and ends with it.
MethodBind* ClassDB::bind_methodfi(MethodBind* p_bind, const MethodDefinition& p_definition) {
  std::unique_ptr<MethodBind> bind(p_bind);
  ClassInfo* info = state().current;
  std::string name = p_definition.name.std_str();
  std::string problem = bind_problem(info, name, *bind, p_definition);
  if (!problem.empty()) {
    report(problem);
    return nullptr;
  }
  bind->set_name(p_definition.name);
  bind->set_argument_names(p_definition.args);
  register_with_engine(*info, *bind);
  MethodBind* raw = bind.get();
  info->methods[name] = std::move(bind);
  return raw;
}

// Finds the class by name instead of using the current one, so it does not depend on begin_class
// and end_class being around it.
void ClassDB::add_signal(const StringName& p_class, const MethodInfo& p_signal) {
  ClassInfo* info = find_class(p_class.std_str());
  if (info == nullptr) {
    report("Signal '" + p_signal.name.std_str() + "' added to unregistered class '" + p_class.std_str() + "'.");
    return;
  }
  std::vector<GDExtensionPropertyInfo> c_args = to_c(p_signal.arguments);
  gde().classdb_register_extension_class_signal(internal::library, info->name.c_str(), p_signal.name.std_str().c_str(),
                                                c_args.data(), static_cast<GDExtensionInt>(c_args.size()));
}

// Nothing is sent to the engine here; it asks for the override through get_virtual. A second call
// with the same name replaces the first, and an unregistered class is ignored.
void ClassDB::bind_virtual_method(const StringName& p_class, const StringName& p_method,
                                  GDExtensionClassCallVirtual p_call) {
  ClassInfo* info = find_class(p_class.std_str());
  if (info == nullptr) return;
  info->virtuals[p_method.std_str()] = p_call;
}

// Must run before the classes of a level are registered, since begin_class stamps each with this
// value.
void ClassDB::initialize(GDExtensionInitializationLevel p_level) { state().level = p_level; }

void ClassDB::deinitialize(GDExtensionInitializationLevel p_level) {
  State& s = state();
  s.level = p_level;
  // Going backwards removes derived classes before the parents they point to, and erasing entry i
  // shifts only entries already visited. With three entries, i runs 2, 1, 0.
  for (size_t i = s.order.size(); i-- > 0;) {
    ClassInfo* info = find_class(s.order[i]);
    if (info == nullptr || info->level != p_level) continue;
    if (gde().classdb_unregister_extension_class != nullptr) {
      // Comes before the erase, which frees the name passed here along with the record and the
      // binds the engine was given.
      gde().classdb_unregister_extension_class(internal::library, info->name.c_str());
    }
    s.classes.erase(s.order[i]);
    s.order.erase(s.order.begin() + static_cast<std::ptrdiff_t>(i));
  }
}

GDExtensionInitializationLevel ClassDB::current_level() { return state().level; }

void MethodBind::call_entry(void* p_method_userdata, GDExtensionClassInstancePtr p_instance,
                            const GDExtensionConstVariantPtr* p_args, GDExtensionInt p_argument_count,
                            GDExtensionVariantPtr r_return, GDExtensionCallError* r_error) {
  const auto* bind = static_cast<const MethodBind*>(p_method_userdata);
  // The casts rely on both sides being built from the same headers. The result is assigned
  // whatever r_error says, so r_return must already hold a constructed Variant.
  Variant result = bind->call(static_cast<Object*>(p_instance), reinterpret_cast<const Variant* const*>(p_args),
                              p_argument_count, *r_error);
  *static_cast<Variant*>(r_return) = result;
}

}  // namespace godot
