// The interface functions libraries call. Each finds the one engine through Engine::current();
// with no engine they do nothing and answer an empty value.

#include "godot/host/interface_functions.h"

#include <cstring>
#include <string>

#include "godot/host/engine.h"
#include "godot/interface.h"
#include "godot/object.h"

namespace godot::host {
namespace {

// The object pointers a library holds are ObjectRecord pointers passed as void pointers. Const is
// cast away because the engine calls below take a mutable record, even for queries such as
// object_is_connected.
ObjectRecord* rec(GDExtensionConstObjectPtr p_o) { return static_cast<ObjectRecord*>(const_cast<void*>(p_o)); }

// The engine, when there is one and the library named an object.
Engine* engine_with(GDExtensionConstObjectPtr p_o) { return p_o == nullptr ? nullptr : Engine::current(); }

// Joins the arguments with no separator, so two that print as "x=" and "5" give "x=5". A count of
// zero gives an empty text and p_args is not read.
String joined(const GDExtensionConstVariantPtr* p_args, int32_t p_count) {
  String text;
  for (int32_t i = 0; i < p_count; i++) text += static_cast<const Variant*>(p_args[i])->stringify();
  return text;
}

void write_with_message(OutputKind kind, const char* p_description, const char* p_message) {
  if (Engine* e = Engine::current()) {
    // The message wins when it has text; a null or empty one falls back to the description, so
    // p_description must be usable in that case.
    e->write_output(kind, p_message != nullptr && *p_message != '\0' ? p_message : p_description);
  }
}

// Engine is checked by the callers of these helpers.
std::vector<ArgumentInfo> arguments_of(const GDExtensionPropertyInfo* infos, int64_t count) {
  // With a count of zero the loop does not run and infos is not read, so it may be null for a
  // method or signal without arguments.
  std::vector<ArgumentInfo> out;
  for (int64_t i = 0; i < count; i++) {
    const GDExtensionPropertyInfo& p = infos[i];
    out.push_back(ArgumentInfo{p.name, static_cast<Variant::Type>(p.type), p.class_name});
  }
  return out;
}

// The class database answers with an error text that is empty on success. The registration
// functions return void, so this is how a failure becomes visible.
void report_if(Engine* e, const std::string& error) {
  if (!error.empty()) e->report_error(error);
}

}  // namespace

namespace fn {

void get_godot_version(GDExtensionGodotVersion* r_godot_version) {
  // Without an engine the caller's struct is left exactly as it was passed in.
  if (Engine* e = Engine::current()) *r_godot_version = e->version();
}

// The function, file, line and editor flag are unnamed because they are dropped; only the text
// reaches the output.
void print_error_with_message(const char* p_description, const char* p_message, const char*, const char*, int32_t,
                              GDExtensionBool) {
  write_with_message(OutputKind::kError, p_description, p_message);
}

void print_warning_with_message(const char* p_description, const char* p_message, const char*, const char*, int32_t,
                                GDExtensionBool) {
  write_with_message(OutputKind::kWarning, p_description, p_message);
}

// The unnamed first parameter is the return slot. These three utilities produce no value, so the
// slot is never written.
void utility_print(GDExtensionVariantPtr, const GDExtensionConstVariantPtr* p_args, int32_t p_count) {
  if (Engine* e = Engine::current()) e->write_output(OutputKind::kPrint, joined(p_args, p_count).std_str());
}

void utility_push_error(GDExtensionVariantPtr, const GDExtensionConstVariantPtr* p_args, int32_t p_count) {
  if (Engine* e = Engine::current()) e->write_output(OutputKind::kError, joined(p_args, p_count).std_str());
}

void utility_push_warning(GDExtensionVariantPtr, const GDExtensionConstVariantPtr* p_args, int32_t p_count) {
  if (Engine* e = Engine::current()) e->write_output(OutputKind::kWarning, joined(p_args, p_count).std_str());
}

// Knows three names and answers null for others, so the caller has to test the result before
// calling through it.
GDExtensionPtrUtilityFunction variant_get_ptr_utility_function(const char* p_function) {
  if (p_function == nullptr) return nullptr;
  if (std::strcmp(p_function, "print") == 0) return &utility_print;
  if (std::strcmp(p_function, "push_error") == 0) return &utility_push_error;
  if (std::strcmp(p_function, "push_warning") == 0) return &utility_push_warning;
  return nullptr;
}

void classdb_register_extension_class(GDExtensionClassLibraryPtr p_library, const char* p_class_name,
                                      const char* p_parent_class_name, const GDExtensionClassCreationInfo* p_info) {
  if (p_info == nullptr) return;
  if (Engine* e = Engine::current()) {
    report_if(e, e->class_database().register_extension(p_library, p_class_name, p_parent_class_name, *p_info));
  }
}

void classdb_register_extension_class_method(GDExtensionClassLibraryPtr p_library, const char* p_class_name,
                                             const GDExtensionClassMethodInfo* p_info) {
  Engine* e = Engine::current();
  // Both tests stand before the first read of p_info, and the record is not built when there is no
  // engine to take it.
  if (e == nullptr || p_info == nullptr) return;
  MethodRecord m;
  m.name = p_info->name;
  m.arguments = arguments_of(p_info->arguments_info, p_info->argument_count);
  m.has_return = p_info->has_return_value != 0;
  // The type is copied even when has_return is false, so return_type has a meaning only together
  // with has_return.
  m.return_type = static_cast<Variant::Type>(p_info->return_value_info.type);
  // Of the method flags only the const bit is kept; the rest are not stored in the record.
  m.is_const = (p_info->method_flags & GDEXTENSION_METHOD_FLAG_CONST) != 0;
  m.call_func = p_info->call_func;
  // Stored beside call_func because the callback needs it to tell which method is meant; the
  // pointer stays the library's and must remain usable as long as the method can be called.
  m.method_userdata = p_info->method_userdata;
  report_if(e, e->class_database().add_method(p_library, p_class_name, std::move(m)));
}

void classdb_register_extension_class_signal(GDExtensionClassLibraryPtr p_library, const char* p_class_name,
                                             const char* p_signal_name, const GDExtensionPropertyInfo* p_argument_info,
                                             GDExtensionInt p_argument_count) {
  if (Engine* e = Engine::current()) {
    SignalRecord s{p_signal_name, arguments_of(p_argument_info, p_argument_count)};
    report_if(e, e->class_database().add_signal(p_library, p_class_name, std::move(s)));
  }
}

void classdb_unregister_extension_class(GDExtensionClassLibraryPtr p_library, const char* p_class_name) {
  if (Engine* e = Engine::current()) report_if(e, e->class_database().unregister_extension(p_library, p_class_name));
}

// The pointer returned here is what the library later passes back as p_o, where rec() turns it
// into a record again.
GDExtensionObjectPtr classdb_construct_object(const char* p_native_class_name) {
  Engine* e = Engine::current();
  return e == nullptr ? nullptr : e->construct(p_native_class_name);
}

void object_set_instance(GDExtensionObjectPtr p_o, const char* p_classname, GDExtensionClassInstancePtr p_instance) {
  // A cast from a void pointer applies no base class offset, so the library must have converted
  // its instance to Object* before passing it as p_instance.
  if (Engine* e = engine_with(p_o)) e->set_instance(*rec(p_o), p_classname, static_cast<Object*>(p_instance));
}

void object_destroy(GDExtensionObjectPtr p_o) {
  if (Engine* e = engine_with(p_o)) e->destroy(*rec(p_o));
}

// The name is assigned, not constructed, so r_class_name must point to a live String. On a 0
// result it is left untouched.
GDExtensionBool object_get_class_name(GDExtensionConstObjectPtr p_o, void* r_class_name) {
  if (engine_with(p_o) == nullptr) return 0;
  *static_cast<String*>(r_class_name) = rec(p_o)->class_name;
  return 1;
}

GDExtensionBool object_is_class(GDExtensionConstObjectPtr p_o, const char* p_class_name) {
  Engine* e = engine_with(p_o);
  return e != nullptr && e->is_parent_class(rec(p_o)->class_name, p_class_name);
}

// Answers 0 when no object can be named, the same value an empty Handle carries as its id.
uint64_t object_get_instance_id(GDExtensionConstObjectPtr p_o) {
  return engine_with(p_o) == nullptr ? 0 : rec(p_o)->id;
}

GDExtensionInt object_emit_signal(GDExtensionObjectPtr p_o, const char* p_signal,
                                  const GDExtensionConstVariantPtr* p_args, GDExtensionInt p_argument_count) {
  Engine* e = engine_with(p_o);
  // A null object and a missing engine share this code, so the caller cannot tell the two apart.
  if (e == nullptr) return ERR_UNCONFIGURED;
  // The array is handed on without copying: each element is already a pointer to a Variant, and
  // only the pointer type changes.
  return e->emit(*rec(p_o), p_signal, reinterpret_cast<const Variant* const*>(p_args),
                 static_cast<int>(p_argument_count));
}

// The last parameter, unnamed, has no effect on the connection made here.
GDExtensionInt object_connect(GDExtensionObjectPtr p_o, const char* p_signal, GDExtensionConstCallablePtr p_callable,
                              uint32_t) {
  Engine* e = engine_with(p_o);
  return e == nullptr ? ERR_UNCONFIGURED : e->connect(*rec(p_o), p_signal, *static_cast<const Callable*>(p_callable));
}

GDExtensionInt object_disconnect(GDExtensionObjectPtr p_o, const char* p_signal,
                                 GDExtensionConstCallablePtr p_callable) {
  Engine* e = engine_with(p_o);
  return e == nullptr ? ERR_UNCONFIGURED
                      : e->disconnect(*rec(p_o), p_signal, *static_cast<const Callable*>(p_callable));
}

GDExtensionBool object_is_connected(GDExtensionConstObjectPtr p_o, const char* p_signal,
                                    GDExtensionConstCallablePtr p_callable) {
  Engine* e = engine_with(p_o);
  return e != nullptr && e->is_connected(*rec(p_o), p_signal, *static_cast<const Callable*>(p_callable));
}

// Both outputs are written without a null test, so the caller must supply them, and r_return must
// be a live Variant because it is assigned to. With no engine or object only r_error is set and
// r_return keeps its old value.
void object_call(GDExtensionObjectPtr p_o, const char* p_method, const GDExtensionConstVariantPtr* p_args,
                 GDExtensionInt p_argument_count, GDExtensionVariantPtr r_return, GDExtensionCallError* r_error) {
  Engine* e = engine_with(p_o);
  if (e == nullptr) {
    *r_error = GDExtensionCallError{GDEXTENSION_CALL_ERROR_INSTANCE_IS_NULL, 0, 0};
    return;
  }
  *static_cast<Variant*>(r_return) = e->callp(*rec(p_o), p_method, reinterpret_cast<const Variant* const*>(p_args),
                                              static_cast<int>(p_argument_count), *r_error);
}

GDExtensionBool ref_counted_reference(GDExtensionObjectPtr p_o) {
  Engine* e = engine_with(p_o);
  return e != nullptr && e->reference(*rec(p_o));
}

// Only passes on the engine's answer. Handle::release() destroys the object when that answer is
// true; here that step is left to the caller, which has object_destroy for it.
GDExtensionBool ref_counted_unreference(GDExtensionObjectPtr p_o) {
  Engine* e = engine_with(p_o);
  return e != nullptr && e->unreference(*rec(p_o));
}

GDExtensionInt ref_counted_get_reference_count(GDExtensionConstObjectPtr p_o) {
  return engine_with(p_o) == nullptr ? 0 : rec(p_o)->reference_count;
}

}  // namespace fn

// Tries the names one after another and answers null for an unknown one. The result has lost its
// real type, so the library must cast it back to the type that belongs to the name before calling
// it.
GDExtensionInterfaceFunctionPtr get_proc_address(const char* p_function_name) {
  if (p_function_name == nullptr) return nullptr;
// The static_cast checks each function against its declared interface type before reinterpret_cast
// erases that type, so a wrong signature fails to build instead of failing at the call. A name in
// the list needs a function of the same name in fn.
#define GODOT_HOST_LOOKUP(m_name, m_type)         \
  if (std::strcmp(p_function_name, #m_name) == 0) \
    return reinterpret_cast<GDExtensionInterfaceFunctionPtr>(static_cast<m_type>(&fn::m_name));
  GODOT_INTERFACE_FUNCTIONS(GODOT_HOST_LOOKUP)
#undef GODOT_HOST_LOOKUP
  return nullptr;
}

// Has the same effect as print_error_with_message, but is reached directly through the header and
// not by name through get_proc_address.
void legacy_print_error(const char* p_description, const char* p_message, const char*, const char*, int32_t,
                        GDExtensionBool) {
  write_with_message(OutputKind::kError, p_description, p_message);
}

}  // namespace godot::host
