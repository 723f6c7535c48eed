#pragma once

#include <type_traits>

#include "godot/object.h"
#include "godot/variant.h"

namespace godot::internal {

// The declared type of a bound method's argument or result, and its conversion from a Variant.
// accepts() decides whether a call may pass the Variant at all (the engine's strict conversions).
template <typename T, typename = void>
struct VariantCaster;

template <Variant::Type kType, typename T>
struct PlainCaster {
  static constexpr Variant::Type type = kType;
  static const char* class_name() { return ""; }
  static bool accepts(const Variant& v) { return Variant::can_convert_strict(v.get_type(), kType); }
  static T cast(const Variant& v) { return static_cast<T>(v); }
};

template <>
struct VariantCaster<bool> : PlainCaster<Variant::BOOL, bool> {};
template <typename T>
struct VariantCaster<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>>
    : PlainCaster<Variant::INT, T> {};
template <typename T>
struct VariantCaster<T, std::enable_if_t<std::is_enum_v<T>>> : PlainCaster<Variant::INT, T> {
  static T cast(const Variant& v) { return static_cast<T>(static_cast<int64_t>(v)); }
};
template <typename T>
struct VariantCaster<T, std::enable_if_t<std::is_floating_point_v<T>>> : PlainCaster<Variant::FLOAT, T> {};
template <>
struct VariantCaster<String> : PlainCaster<Variant::STRING, String> {};
template <>
struct VariantCaster<Callable> : PlainCaster<Variant::CALLABLE, Callable> {};
template <>
struct VariantCaster<Dictionary> : PlainCaster<Variant::DICTIONARY, Dictionary> {};
template <>
struct VariantCaster<Array> : PlainCaster<Variant::ARRAY, Array> {};
template <>
struct VariantCaster<PackedByteArray> : PlainCaster<Variant::PACKED_BYTE_ARRAY, PackedByteArray> {};
template <>
struct VariantCaster<PackedStringArray> : PlainCaster<Variant::PACKED_STRING_ARRAY, PackedStringArray> {};

// Any value: declared as Nil, as the engine declares Variant arguments.
template <>
struct VariantCaster<Variant> {
  static constexpr Variant::Type type = Variant::NIL;
  static const char* class_name() { return ""; }
  static bool accepts(const Variant&) { return true; }
  static const Variant& cast(const Variant& v) { return v; }
};

// An object argument: null, or an object of the declared class.
template <typename T>
struct VariantCaster<T*, std::enable_if_t<std::is_base_of_v<Object, T>>> {
  static constexpr Variant::Type type = Variant::OBJECT;
  static const char* class_name() { return T::get_class_static(); }
  static bool accepts(const Variant& v) {
    if (v.get_type() == Variant::NIL) return true;
    if (v.get_type() != Variant::OBJECT) return false;
    Object* o = v;
    return o == nullptr || Object::cast_to<T>(o) != nullptr;
  }
  static T* cast(const Variant& v) { return Object::cast_to<T>(static_cast<Object*>(v)); }
};

template <typename T>
using Caster = VariantCaster<std::remove_cv_t<std::remove_reference_t<T>>>;

}  // namespace godot::internal
