/*
 * Sends a message to the engine function for its output kind, or to stdout or stderr when that
 * function is null.
 */
#include "godot/utility_functions.h"

#include <cstdio>

#include "godot/interface.h"

namespace godot {

void UtilityFunctions::callp(Output p_output, const Variant* const* p_args, int p_count) {
  const internal::Interface& gde = internal::gdextension_interface;
  GDExtensionPtrUtilityFunction fn = p_output == Output::kPrint   ? gde.print
                                     : p_output == Output::kError ? gde.push_error
                                                                  : gde.push_warning;
  if (fn != nullptr) {
    // Receives the call's result, which is not used.
    Variant ignored;
    fn(&ignored, reinterpret_cast<const GDExtensionConstVariantPtr*>(p_args), p_count);
    return;
  }
  // No engine: keep the text on the process's own outputs rather than lose it.
  String text;
  // Arguments join without separators: "a" and 1 give "a1".
  for (int i = 0; i < p_count; i++) text += p_args[i]->stringify();
  const char* prefix = p_output == Output::kPrint ? "" : p_output == Output::kError ? "ERROR: " : "WARNING: ";
  // The temporary CharString lives until the end of this statement, so its pointer stays valid
  // throughout fprintf.
  std::fprintf(p_output == Output::kPrint ? stdout : stderr, "%s%s\n", prefix, text.utf8().get_data());
}

}  // namespace godot
