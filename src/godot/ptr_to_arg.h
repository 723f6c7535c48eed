#pragma once

#include <type_traits>

#include "godot/gdextension_interface.h"

namespace godot::internal {

// How a value travels in a virtual call: each argument (and the result) as a pointer to its native
// form. Integers and enums travel as int64_t, bools as GDExtensionBool, floats as double; pointers
// and class values (String, PackedByteArray, ...) as themselves.
template <typename T, typename = void>
struct PtrToArg {
  using EncodeT = T;
  static const T& convert(const void* p) { return *static_cast<const T*>(p); }
  static void encode(const T& v, void* p) { *static_cast<T*>(p) = v; }
};

template <>
struct PtrToArg<bool> {
  using EncodeT = GDExtensionBool;
  static bool convert(const void* p) { return *static_cast<const GDExtensionBool*>(p) != 0; }
  static void encode(bool v, void* p) { *static_cast<GDExtensionBool*>(p) = v ? 1 : 0; }
};

template <typename T>
struct PtrToArg<T, std::enable_if_t<(std::is_integral_v<T> && !std::is_same_v<T, bool>) || std::is_enum_v<T>>> {
  using EncodeT = int64_t;
  static T convert(const void* p) { return static_cast<T>(*static_cast<const int64_t*>(p)); }
  static void encode(T v, void* p) { *static_cast<int64_t*>(p) = static_cast<int64_t>(v); }
};

template <typename T>
struct PtrToArg<T, std::enable_if_t<std::is_floating_point_v<T>>> {
  using EncodeT = double;
  static T convert(const void* p) { return static_cast<T>(*static_cast<const double*>(p)); }
  static void encode(T v, void* p) { *static_cast<double*>(p) = static_cast<double>(v); }
};

}  // namespace godot::internal
