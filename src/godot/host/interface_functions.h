#pragma once

#include "godot/gdextension_interface.h"

namespace godot::host {

// The engine's get-proc-address function: every interface function a library may ask for, by name.
GDExtensionInterfaceFunctionPtr get_proc_address(const char* p_function_name);

// The error output of the 4.0-series interface record.
void legacy_print_error(const char* p_description, const char* p_message, const char* p_function, const char* p_file,
                        int32_t p_line, GDExtensionBool p_editor_notify);

}  // namespace godot::host
