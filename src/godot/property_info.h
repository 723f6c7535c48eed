#pragma once

#include <cstdint>
#include <vector>

#include "godot/gdextension_interface.h"
#include "godot/string.h"
#include "godot/variant.h"

namespace godot {

enum PropertyHint { PROPERTY_HINT_NONE = 0 };
enum PropertyUsageFlags { PROPERTY_USAGE_NONE = 0, PROPERTY_USAGE_DEFAULT = 6, PROPERTY_USAGE_NIL_IS_VARIANT = 131072 };

// A typed, named value: an argument of a method or signal.
struct PropertyInfo {
  PropertyInfo() = default;
  PropertyInfo(Variant::Type p_type, const StringName& p_name, PropertyHint p_hint = PROPERTY_HINT_NONE,
               const String& p_hint_string = "", uint32_t p_usage = PROPERTY_USAGE_DEFAULT,
               const StringName& p_class_name = "")
      : type(p_type),
        name(p_name),
        class_name(p_class_name),
        hint(p_hint),
        hint_string(p_hint_string),
        usage(p_usage) {}

  Variant::Type type = Variant::NIL;
  StringName name;
  StringName class_name;
  PropertyHint hint = PROPERTY_HINT_NONE;
  String hint_string;
  uint32_t usage = PROPERTY_USAGE_DEFAULT;
};

// A named list of arguments: a signal's declaration.
struct MethodInfo {
  MethodInfo() = default;
  template <typename... Args>
  explicit MethodInfo(const StringName& p_name, const Args&... p_args) : name(p_name), arguments{p_args...} {}

  StringName name;
  std::vector<PropertyInfo> arguments;
};

namespace internal {

// The C form of a PropertyInfo; points into it, so it lives only as long as the PropertyInfo.
inline GDExtensionPropertyInfo to_c(const PropertyInfo& p) {
  return GDExtensionPropertyInfo{static_cast<GDExtensionVariantType>(p.type),
                                 p.name.std_str().c_str(),
                                 p.class_name.std_str().c_str(),
                                 static_cast<uint32_t>(p.hint),
                                 p.hint_string.std_str().c_str(),
                                 p.usage};
}

}  // namespace internal
}  // namespace godot
