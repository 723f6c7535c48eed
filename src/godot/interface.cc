/*
 * Fills one global table of engine function pointers and sends errors and warnings through it, or
 * to standard error while the needed entry is null. Loading works on a local copy and publishes it
 * whole once every listed lookup has succeeded; a failed load hands over just the error printer.
 */
#include "godot/interface.h"

#include <cstdio>

namespace godot::internal {

Interface gdextension_interface;
GDExtensionClassLibraryPtr library = nullptr;

bool load_interface(GDExtensionInterfaceGetProcAddress p_get_proc_address) {
  Interface loaded;
// List order matters here: get_godot_version precedes print_error_with_message, so if either is
// missing the printer is still null and the report goes to standard error. A later miss is
// reported through the engine.
#define GODOT_INTERFACE_LOAD(m_name, m_type)                                                                  \
  loaded.m_name = reinterpret_cast<m_type>(p_get_proc_address(#m_name));                                      \
  if (loaded.m_name == nullptr) {                                                                             \
    gdextension_interface.print_error_with_message = loaded.print_error_with_message;                         \
    print_error("Unable to load GDExtension interface function " #m_name "()", __func__, __FILE__, __LINE__); \
    return false;                                                                                             \
  }
  GODOT_INTERFACE_FUNCTIONS(GODOT_INTERFACE_LOAD)
#undef GODOT_INTERFACE_LOAD
  loaded.print = loaded.variant_get_ptr_utility_function("print");
  // Must follow the list above, since it calls through a function loaded there.
  loaded.push_error = loaded.variant_get_ptr_utility_function("push_error");
  loaded.push_warning = loaded.variant_get_ptr_utility_function("push_warning");
  gdextension_interface = loaded;
  return true;
}

void print_error(const char* p_message, const char* p_function, const char* p_file, int p_line) {
  if (gdextension_interface.print_error_with_message != nullptr) {
    // The one text fills both leading string parameters.
    gdextension_interface.print_error_with_message(p_message, p_message, p_function, p_file, p_line, false);
  } else {
    std::fprintf(stderr, "ERROR: %s\n   at: %s (%s:%d)\n", p_message, p_function, p_file, p_line);
  }
}

void print_warning(const char* p_message, const char* p_function, const char* p_file, int p_line) {
  if (gdextension_interface.print_warning_with_message != nullptr) {
    gdextension_interface.print_warning_with_message(p_message, p_message, p_function, p_file, p_line, false);
  } else {
    std::fprintf(stderr, "WARNING: %s\n   at: %s (%s:%d)\n", p_message, p_function, p_file, p_line);
  }
}

}  // namespace godot::internal
