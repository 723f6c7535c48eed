#pragma once

#include "godot/gdextension_interface.h"

// The engine functions this binding uses, each obtained by its name from the get-proc-address
// function the engine passes to the library's entry. The host serves the same list.
#define GODOT_INTERFACE_FUNCTIONS(X)                                                                  \
  X(get_godot_version, GDExtensionInterfaceGetGodotVersion)                                           \
  X(print_error_with_message, GDExtensionInterfacePrintWithMessage)                                   \
  X(print_warning_with_message, GDExtensionInterfacePrintWithMessage)                                 \
  X(variant_get_ptr_utility_function, GDExtensionInterfaceVariantGetPtrUtilityFunction)               \
  X(classdb_register_extension_class, GDExtensionInterfaceClassdbRegisterExtensionClass)              \
  X(classdb_register_extension_class_method, GDExtensionInterfaceClassdbRegisterExtensionClassMethod) \
  X(classdb_register_extension_class_signal, GDExtensionInterfaceClassdbRegisterExtensionClassSignal) \
  X(classdb_unregister_extension_class, GDExtensionInterfaceClassdbUnregisterExtensionClass)          \
  X(classdb_construct_object, GDExtensionInterfaceClassdbConstructObject)                             \
  X(object_set_instance, GDExtensionInterfaceObjectSetInstance)                                       \
  X(object_destroy, GDExtensionInterfaceObjectDestroy)                                                \
  X(object_get_class_name, GDExtensionInterfaceObjectGetClassName)                                    \
  X(object_is_class, GDExtensionInterfaceObjectIsClass)                                               \
  X(object_get_instance_id, GDExtensionInterfaceObjectGetInstanceId)                                  \
  X(object_emit_signal, GDExtensionInterfaceObjectEmitSignal)                                         \
  X(object_connect, GDExtensionInterfaceObjectConnect)                                                \
  X(object_disconnect, GDExtensionInterfaceObjectDisconnect)                                          \
  X(object_is_connected, GDExtensionInterfaceObjectIsConnected)                                       \
  X(object_call, GDExtensionInterfaceObjectCall)                                                      \
  X(ref_counted_reference, GDExtensionInterfaceRefCountedReference)                                   \
  X(ref_counted_unreference, GDExtensionInterfaceRefCountedUnreference)                               \
  X(ref_counted_get_reference_count, GDExtensionInterfaceRefCountedGetReferenceCount)

namespace godot::internal {

struct Interface {
#define GODOT_INTERFACE_MEMBER(m_name, m_type) m_type m_name = nullptr;
  GODOT_INTERFACE_FUNCTIONS(GODOT_INTERFACE_MEMBER)
#undef GODOT_INTERFACE_MEMBER
  GDExtensionPtrUtilityFunction print = nullptr;
  GDExtensionPtrUtilityFunction push_error = nullptr;
  GDExtensionPtrUtilityFunction push_warning = nullptr;
};

// The functions of the engine this library was loaded into; all null before the entry ran.
extern Interface gdextension_interface;
extern GDExtensionClassLibraryPtr library;

// Looks every function up; false (after reporting the first missing one) when one is missing.
bool load_interface(GDExtensionInterfaceGetProcAddress p_get_proc_address);

// The engine's error and warning outputs; standard error when no engine is there.
void print_error(const char* p_message, const char* p_function, const char* p_file, int p_line);
void print_warning(const char* p_message, const char* p_function, const char* p_file, int p_line);

}  // namespace godot::internal
