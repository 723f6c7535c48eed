#pragma once

// The C boundary between the engine and an extension library. The library exports one entry
// function of type GDExtensionInitializationFunction; everything else it reaches through the
// functions that the engine's get-proc-address function hands out by name. Both sides are built
// from the same headers, so the opaque pointers below may point at godot::Variant, godot::Callable
// and godot::Object values.

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint8_t GDExtensionBool;
typedef int64_t GDExtensionInt;

typedef void* GDExtensionVariantPtr;  // godot::Variant*
typedef const void* GDExtensionConstVariantPtr;
typedef void* GDExtensionTypePtr;  // a value in its native form (see ptr_to_arg.h)
typedef const void* GDExtensionConstTypePtr;
typedef void* GDExtensionObjectPtr;  // the engine's object
typedef const void* GDExtensionConstObjectPtr;
typedef void* GDExtensionClassInstancePtr;  // the extension's godot::Object*
typedef void* GDExtensionClassLibraryPtr;
typedef const void* GDExtensionConstCallablePtr;  // godot::Callable*

// Numbering follows the engine's Variant::Type; only the types this model carries are listed.
typedef enum {
  GDEXTENSION_VARIANT_TYPE_NIL = 0,
  GDEXTENSION_VARIANT_TYPE_BOOL = 1,
  GDEXTENSION_VARIANT_TYPE_INT = 2,
  GDEXTENSION_VARIANT_TYPE_FLOAT = 3,
  GDEXTENSION_VARIANT_TYPE_STRING = 4,
  GDEXTENSION_VARIANT_TYPE_OBJECT = 24,
  GDEXTENSION_VARIANT_TYPE_CALLABLE = 25,
  GDEXTENSION_VARIANT_TYPE_DICTIONARY = 27,
  GDEXTENSION_VARIANT_TYPE_ARRAY = 28,
  GDEXTENSION_VARIANT_TYPE_PACKED_BYTE_ARRAY = 29,
  GDEXTENSION_VARIANT_TYPE_PACKED_STRING_ARRAY = 34,
  GDEXTENSION_VARIANT_TYPE_VARIANT_MAX = 39
} GDExtensionVariantType;

typedef enum {
  GDEXTENSION_CALL_OK,
  GDEXTENSION_CALL_ERROR_INVALID_METHOD,
  GDEXTENSION_CALL_ERROR_INVALID_ARGUMENT,    // expected holds the wanted GDExtensionVariantType
  GDEXTENSION_CALL_ERROR_TOO_MANY_ARGUMENTS,  // expected holds the argument count
  GDEXTENSION_CALL_ERROR_TOO_FEW_ARGUMENTS,
  GDEXTENSION_CALL_ERROR_INSTANCE_IS_NULL,
  GDEXTENSION_CALL_ERROR_METHOD_NOT_CONST
} GDExtensionCallErrorType;

typedef struct {
  GDExtensionCallErrorType error;
  int32_t argument;
  int32_t expected;
} GDExtensionCallError;

typedef struct {
  GDExtensionVariantType type;
  const char* name;
  const char* class_name;  // for objects, the class they must be; may be empty
  uint32_t hint;
  const char* hint_string;
  uint32_t usage;
} GDExtensionPropertyInfo;

typedef enum {
  GDEXTENSION_METHOD_FLAG_NORMAL = 1,
  GDEXTENSION_METHOD_FLAG_EDITOR = 2,
  GDEXTENSION_METHOD_FLAG_CONST = 4,
  GDEXTENSION_METHOD_FLAG_VIRTUAL = 8,
  GDEXTENSION_METHOD_FLAG_VARARG = 16,
  GDEXTENSION_METHOD_FLAG_STATIC = 32,
  GDEXTENSION_METHOD_FLAGS_DEFAULT = GDEXTENSION_METHOD_FLAG_NORMAL
} GDExtensionClassMethodFlags;

typedef void (*GDExtensionClassMethodCall)(void* method_userdata, GDExtensionClassInstancePtr p_instance,
                                           const GDExtensionConstVariantPtr* p_args, GDExtensionInt p_argument_count,
                                           GDExtensionVariantPtr r_return, GDExtensionCallError* r_error);

typedef struct {
  const char* name;
  void* method_userdata;
  GDExtensionClassMethodCall call_func;
  uint32_t method_flags;
  GDExtensionBool has_return_value;
  GDExtensionPropertyInfo return_value_info;
  uint32_t argument_count;
  const GDExtensionPropertyInfo* arguments_info;
} GDExtensionClassMethodInfo;

typedef GDExtensionObjectPtr (*GDExtensionClassCreateInstance)(void* p_class_userdata);
typedef void (*GDExtensionClassFreeInstance)(void* p_class_userdata, GDExtensionClassInstancePtr p_instance);
// A virtual override: arguments and result in their native form, one pointer per argument.
typedef void (*GDExtensionClassCallVirtual)(GDExtensionClassInstancePtr p_instance,
                                            const GDExtensionConstTypePtr* p_args, GDExtensionTypePtr r_ret);
typedef GDExtensionClassCallVirtual (*GDExtensionClassGetVirtual)(void* p_class_userdata, const char* p_name);

typedef struct {
  GDExtensionBool is_virtual;
  GDExtensionBool is_abstract;
  GDExtensionBool is_exposed;
  GDExtensionClassCreateInstance create_instance_func;
  GDExtensionClassFreeInstance free_instance_func;
  GDExtensionClassGetVirtual get_virtual_func;
  void* class_userdata;
} GDExtensionClassCreationInfo;

typedef enum {
  GDEXTENSION_INITIALIZATION_CORE = 0,
  GDEXTENSION_INITIALIZATION_SERVERS = 1,
  GDEXTENSION_INITIALIZATION_SCENE = 2,
  GDEXTENSION_INITIALIZATION_EDITOR = 3,
  GDEXTENSION_MAX_INITIALIZATION_LEVEL
} GDExtensionInitializationLevel;

typedef struct {
  GDExtensionInitializationLevel minimum_initialization_level;
  void* userdata;
  void (*initialize)(void* userdata, GDExtensionInitializationLevel p_level);
  void (*deinitialize)(void* userdata, GDExtensionInitializationLevel p_level);
} GDExtensionInitialization;

typedef void (*GDExtensionInterfaceFunctionPtr)(void);
typedef GDExtensionInterfaceFunctionPtr (*GDExtensionInterfaceGetProcAddress)(const char* p_function_name);

// The exported entry point of an extension library.
typedef GDExtensionBool (*GDExtensionInitializationFunction)(GDExtensionInterfaceGetProcAddress p_get_proc_address,
                                                             GDExtensionClassLibraryPtr p_library,
                                                             GDExtensionInitialization* r_initialization);

// An engine of the 4.0 series passes a pointer to this record where later engines pass the
// get-proc-address function; a library recognises it by its leading version numbers.
typedef struct {
  uint32_t version_major;
  uint32_t version_minor;
  uint32_t version_patch;
  const char* version_string;
  void (*print_error_with_message)(const char* p_description, const char* p_message, const char* p_function,
                                   const char* p_file, int32_t p_line, GDExtensionBool p_editor_notify);
} GDExtensionLegacyInterface;

typedef struct {
  uint32_t major;
  uint32_t minor;
  uint32_t patch;
  const char* string;
} GDExtensionGodotVersion;

// The interface functions, each looked up by the name in its comment.
typedef void (*GDExtensionPtrUtilityFunction)(GDExtensionVariantPtr r_return, const GDExtensionConstVariantPtr* p_args,
                                              int32_t p_argument_count);

// "get_godot_version"
typedef void (*GDExtensionInterfaceGetGodotVersion)(GDExtensionGodotVersion* r_godot_version);
// "print_error_with_message", "print_warning_with_message"
typedef void (*GDExtensionInterfacePrintWithMessage)(const char* p_description, const char* p_message,
                                                     const char* p_function, const char* p_file, int32_t p_line,
                                                     GDExtensionBool p_editor_notify);
// "variant_get_ptr_utility_function": "print", "push_error", "push_warning"
typedef GDExtensionPtrUtilityFunction (*GDExtensionInterfaceVariantGetPtrUtilityFunction)(const char* p_function);
// "classdb_register_extension_class"
typedef void (*GDExtensionInterfaceClassdbRegisterExtensionClass)(GDExtensionClassLibraryPtr p_library,
                                                                  const char* p_class_name,
                                                                  const char* p_parent_class_name,
                                                                  const GDExtensionClassCreationInfo* p_info);
// "classdb_register_extension_class_method"
typedef void (*GDExtensionInterfaceClassdbRegisterExtensionClassMethod)(GDExtensionClassLibraryPtr p_library,
                                                                        const char* p_class_name,
                                                                        const GDExtensionClassMethodInfo* p_info);
// "classdb_register_extension_class_signal"
typedef void (*GDExtensionInterfaceClassdbRegisterExtensionClassSignal)(GDExtensionClassLibraryPtr p_library,
                                                                        const char* p_class_name,
                                                                        const char* p_signal_name,
                                                                        const GDExtensionPropertyInfo* p_argument_info,
                                                                        GDExtensionInt p_argument_count);
// "classdb_unregister_extension_class"
typedef void (*GDExtensionInterfaceClassdbUnregisterExtensionClass)(GDExtensionClassLibraryPtr p_library,
                                                                    const char* p_class_name);
// "classdb_construct_object": a new engine object of a native class, with no instance yet.
typedef GDExtensionObjectPtr (*GDExtensionInterfaceClassdbConstructObject)(const char* p_native_class_name);
// "object_set_instance": binds the extension's instance (and its class) to the engine object.
typedef void (*GDExtensionInterfaceObjectSetInstance)(GDExtensionObjectPtr p_o, const char* p_classname,
                                                      GDExtensionClassInstancePtr p_instance);
// "object_destroy"
typedef void (*GDExtensionInterfaceObjectDestroy)(GDExtensionObjectPtr p_o);
// "object_get_class_name": writes the class name into a godot::String.
typedef GDExtensionBool (*GDExtensionInterfaceObjectGetClassName)(GDExtensionConstObjectPtr p_o, void* r_class_name);
// "object_is_class": the object's class is p_class_name or derives from it.
typedef GDExtensionBool (*GDExtensionInterfaceObjectIsClass)(GDExtensionConstObjectPtr p_o, const char* p_class_name);
// "object_get_instance_id"
typedef uint64_t (*GDExtensionInterfaceObjectGetInstanceId)(GDExtensionConstObjectPtr p_o);
// "object_emit_signal": returns an engine Error code.
typedef GDExtensionInt (*GDExtensionInterfaceObjectEmitSignal)(GDExtensionObjectPtr p_o, const char* p_signal,
                                                               const GDExtensionConstVariantPtr* p_args,
                                                               GDExtensionInt p_argument_count);
// "object_connect", "object_disconnect": return an engine Error code.
typedef GDExtensionInt (*GDExtensionInterfaceObjectConnect)(GDExtensionObjectPtr p_o, const char* p_signal,
                                                            GDExtensionConstCallablePtr p_callable, uint32_t p_flags);
typedef GDExtensionInt (*GDExtensionInterfaceObjectDisconnect)(GDExtensionObjectPtr p_o, const char* p_signal,
                                                               GDExtensionConstCallablePtr p_callable);
// "object_is_connected"
typedef GDExtensionBool (*GDExtensionInterfaceObjectIsConnected)(GDExtensionConstObjectPtr p_o, const char* p_signal,
                                                                 GDExtensionConstCallablePtr p_callable);
// "object_call": calls a method by name as a script would.
typedef void (*GDExtensionInterfaceObjectCall)(GDExtensionObjectPtr p_o, const char* p_method,
                                               const GDExtensionConstVariantPtr* p_args,
                                               GDExtensionInt p_argument_count, GDExtensionVariantPtr r_return,
                                               GDExtensionCallError* r_error);
// "ref_counted_reference", "ref_counted_unreference" (true when the count reached zero and the
// caller must destroy the object), "ref_counted_get_reference_count"
typedef GDExtensionBool (*GDExtensionInterfaceRefCountedReference)(GDExtensionObjectPtr p_o);
typedef GDExtensionBool (*GDExtensionInterfaceRefCountedUnreference)(GDExtensionObjectPtr p_o);
typedef GDExtensionInt (*GDExtensionInterfaceRefCountedGetReferenceCount)(GDExtensionConstObjectPtr p_o);

#ifdef __cplusplus
}
#endif
