#pragma once

#include <cstdint>
#include <type_traits>
#include <variant>
#include <vector>

#include "godot/callable.h"
#include "godot/defs.h"
#include "godot/packed_arrays.h"
#include "godot/string.h"

namespace godot {

class Object;
class Variant;

// A list of Variants with value semantics (the engine shares arrays by reference; this model
// copies them, which no caller here relies on either way).
class Array {
 public:
  Array();
  Array(const Array& other);
  Array(Array&& other) noexcept;
  Array& operator=(const Array& other);
  Array& operator=(Array&& other) noexcept;
  ~Array();

  template <typename... Args>
  static Array make(const Args&... args);

  int64_t size() const;
  bool is_empty() const;
  void clear();
  Error resize(int64_t p_size);
  void push_back(const Variant& p_value);
  void append(const Variant& p_value);
  Variant& operator[](int64_t i);
  const Variant& operator[](int64_t i) const;

  bool operator==(const Array& other) const;
  bool operator!=(const Array& other) const { return !(*this == other); }

 private:
  std::vector<Variant> data_;
};

// Key-value pairs that keep their insertion order, as the engine's Dictionary. Keys are equal when
// they have the same type and value (1 and 1.0 are two keys). Lookups are linear: dictionaries
// here carry a handful of status fields.
class Dictionary {
 public:
  Dictionary();
  Dictionary(const Dictionary& other);
  Dictionary(Dictionary&& other) noexcept;
  Dictionary& operator=(const Dictionary& other);
  Dictionary& operator=(Dictionary&& other) noexcept;
  ~Dictionary();

  int64_t size() const;
  bool is_empty() const;
  void clear();
  bool has(const Variant& p_key) const;
  Variant get(const Variant& p_key, const Variant& p_default) const;
  // Inserts a Nil value under a missing key, as assignment through [] does in the engine.
  Variant& operator[](const Variant& p_key);
  // A missing key reads as Nil.
  const Variant& operator[](const Variant& p_key) const;
  bool erase(const Variant& p_key);
  Array keys() const;
  Array values() const;

  bool operator==(const Dictionary& other) const;
  bool operator!=(const Dictionary& other) const { return !(*this == other); }

 private:
  int64_t find(const Variant& p_key) const;

  std::vector<Variant> keys_;
  std::vector<Variant> values_;
};

// A value of one of the engine's variant types this model carries.
class Variant {
 public:
  // The engine's Variant::Type numbering.
  enum Type {
    NIL = 0,
    BOOL = 1,
    INT = 2,
    FLOAT = 3,
    STRING = 4,
    OBJECT = 24,
    CALLABLE = 25,
    DICTIONARY = 27,
    ARRAY = 28,
    PACKED_BYTE_ARRAY = 29,
    PACKED_STRING_ARRAY = 34,
    VARIANT_MAX = 39,
  };

  Variant() = default;
  Variant(std::nullptr_t) {}
  Variant(bool p_bool) : value_(p_bool) {}
  template <typename T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
  Variant(T p_int) : value_(static_cast<int64_t>(p_int)) {}
  template <typename T, std::enable_if_t<std::is_enum_v<T>, int> = 0>
  Variant(T p_enum) : value_(static_cast<int64_t>(p_enum)) {}
  Variant(double p_float) : value_(p_float) {}
  Variant(float p_float) : value_(static_cast<double>(p_float)) {}
  Variant(const char* p_string) : value_(String(p_string)) {}
  Variant(const String& p_string) : value_(p_string) {}
  Variant(const Object* p_object) : value_(const_cast<Object*>(p_object)) {}
  Variant(const Callable& p_callable) : value_(p_callable) {}
  Variant(const Dictionary& p_dictionary) : value_(p_dictionary) {}
  Variant(const Array& p_array) : value_(p_array) {}
  Variant(const PackedByteArray& p_bytes) : value_(p_bytes) {}
  Variant(const PackedStringArray& p_strings) : value_(p_strings) {}

  Type get_type() const;
  static const char* get_type_name(Type p_type);
  // Whether a call may pass a value of type p_from where p_to is declared.
  static bool can_convert_strict(Type p_from, Type p_to);

  // The text the engine's print shows for the value.
  String stringify() const;
  bool booleanize() const;

  // Conversions are lenient, as the engine's: a value of another type gives that type's empty or
  // zero value (numbers convert between one another, anything converts to String).
  operator bool() const { return booleanize(); }
  operator int64_t() const { return to_int(); }
  operator int32_t() const { return static_cast<int32_t>(to_int()); }
  operator int16_t() const { return static_cast<int16_t>(to_int()); }
  operator int8_t() const { return static_cast<int8_t>(to_int()); }
  operator uint64_t() const { return static_cast<uint64_t>(to_int()); }
  operator uint32_t() const { return static_cast<uint32_t>(to_int()); }
  operator uint16_t() const { return static_cast<uint16_t>(to_int()); }
  operator uint8_t() const { return static_cast<uint8_t>(to_int()); }
  operator double() const { return to_float(); }
  operator float() const { return static_cast<float>(to_float()); }
  operator String() const;
  operator Object*() const;
  operator Callable() const;
  operator Dictionary() const;
  operator Array() const;
  operator PackedByteArray() const;
  operator PackedStringArray() const;

  // Numbers compare by value across int and float; other values only within their type.
  bool operator==(const Variant& other) const;
  bool operator!=(const Variant& other) const { return !(*this == other); }
  // Same type and same value: the equality of dictionary keys.
  bool hash_compare(const Variant& other) const;

 private:
  int64_t to_int() const;
  double to_float() const;

  std::variant<std::monostate, bool, int64_t, double, String, Object*, Callable, Dictionary, Array, PackedByteArray,
               PackedStringArray>
      value_;
};

template <typename... Args>
Array Array::make(const Args&... args) {
  Array a;
  (a.push_back(Variant(args)), ...);
  return a;
}

}  // namespace godot
