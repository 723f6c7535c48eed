/*
 * Implements Variant's type queries, text form, conversions and equality over the std::variant in
 * value_. The active alternative's index is mapped to a Type, and most methods switch on that Type
 * before taking the matching alternative out. Printing recurses: a container's elements go back
 * through stringify, with quotes added around strings. Conversions do not fail; a value with no
 * sensible counterpart yields zero, null or an empty container.
 */
#include "godot/variant.h"

#include <cmath>
#include <cstdlib>
#include <limits>

#include "godot/object.h"

namespace godot {
namespace {

// Types in the order of Variant::value_'s alternatives.
constexpr Variant::Type kTypeOfIndex[] = {
    Variant::NIL,
    Variant::BOOL,
    Variant::INT,
    Variant::FLOAT,
    Variant::STRING,
    Variant::OBJECT,
    Variant::CALLABLE,
    Variant::DICTIONARY,
    Variant::ARRAY,
    Variant::PACKED_BYTE_ARRAY,
    Variant::PACKED_STRING_ARRAY,
};

bool is_number(Variant::Type t) { return t == Variant::INT || t == Variant::FLOAT; }

// Inside containers, strings show their quotes, as the engine prints them.
String stringify_nested(const Variant& v) {
  if (v.get_type() == Variant::STRING) return "\"" + String(v) + "\"";
  return v.stringify();
}

String stringify_dictionary(const Dictionary& d) {
  Array keys = d.keys();
  if (keys.is_empty()) return "{ }";
  String out = "{ ";
  for (int64_t i = 0; i < keys.size(); i++) {
    if (i > 0) out += ", ";
    // d is const, so this picks the [] overload that reads without inserting.
    out += stringify_nested(keys[i]) + ": " + stringify_nested(d[keys[i]]);
  }
  return out + " }";
}

String stringify_array(const Array& a) {
  String out = "[";
  for (int64_t i = 0; i < a.size(); i++) {
    if (i > 0) out += ", ";
    out += stringify_nested(a[i]);
  }
  return out + "]";
}

String stringify_object(const Object* o) {
  if (o == nullptr) return "<null>";
  return "<" + o->get_class() + "#" + String::num_uint64(o->get_instance_id()) + ">";
}

String stringify_callable(const Callable& c) {
  if (c.is_custom()) return "<custom callable>";
  // Has to precede the last line, which dereferences the callable's object.
  if (c.is_null()) return "null::null";
  return c.get_object()->get_class() + "::" + c.get_method();
}

int64_t clamp_to_int(double f) {
  if (std::isnan(f)) return 0;
  // The literal rounds to 2^63 as a double, one above the largest int64_t, so the test needs >=
  // rather than > to catch 2^63 itself.
  if (f >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (f <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(f);
}

}  // namespace

// Depends on the table and the alternatives of value_ staying in step: a new alternative needs an
// entry at the same position.
Variant::Type Variant::get_type() const { return kTypeOfIndex[value_.index()]; }

const char* Variant::get_type_name(Type p_type) {
  switch (p_type) {
    case NIL:
      return "Nil";
    case BOOL:
      return "bool";
    case INT:
      return "int";
    case FLOAT:
      return "float";
    case STRING:
      return "String";
    case OBJECT:
      return "Object";
    case CALLABLE:
      return "Callable";
    case DICTIONARY:
      return "Dictionary";
    case ARRAY:
      return "Array";
    case PACKED_BYTE_ARRAY:
      return "PackedByteArray";
    case PACKED_STRING_ARRAY:
      return "PackedStringArray";
    case VARIANT_MAX:
      break;
  }
  return "Variant";
}

// Narrower than the conversion operators: a STRING is refused where an INT is declared, although
// converting one would parse its digits. NIL passes as OBJECT, where it reads as a null pointer,
// and packed arrays interchange with ARRAY but not with each other.
bool Variant::can_convert_strict(Type p_from, Type p_to) {
  if (p_from == p_to) return true;
  switch (p_to) {
    case BOOL:
      return is_number(p_from);
    case INT:
    case FLOAT:
      return is_number(p_from) || p_from == BOOL;
    case OBJECT:
      return p_from == NIL;
    case PACKED_BYTE_ARRAY:
    case PACKED_STRING_ARRAY:
      return p_from == ARRAY;
    case ARRAY:
      return p_from == PACKED_BYTE_ARRAY || p_from == PACKED_STRING_ARRAY;
    default:
      return false;
  }
}

String Variant::stringify() const {
  switch (get_type()) {
    case NIL:
      return "<null>";
    case BOOL:
      return std::get<bool>(value_) ? "true" : "false";
    case INT:
      return String::num_int64(std::get<int64_t>(value_));
    case FLOAT:
      return String::num_real(std::get<double>(value_));
    case STRING:
      return std::get<String>(value_);
    case OBJECT:
      return stringify_object(std::get<Object*>(value_));
    case CALLABLE:
      return stringify_callable(std::get<Callable>(value_));
    case DICTIONARY:
      return stringify_dictionary(std::get<Dictionary>(value_));
    case ARRAY:
    case PACKED_BYTE_ARRAY:
    case PACKED_STRING_ARRAY:
      // Packed arrays are first copied into an Array so that all three print alike: bytes 1 and 2
      // give "[1, 2]".
      return stringify_array(Array(*this));
    case VARIANT_MAX:
      break;
  }
  return String();
}

bool Variant::booleanize() const {
  switch (get_type()) {
    case NIL:
      return false;
    case BOOL:
      return std::get<bool>(value_);
    case INT:
      return std::get<int64_t>(value_) != 0;
    case FLOAT:
      // NaN compares unequal to 0.0 and so counts as true; -0.0 counts as false.
      return std::get<double>(value_) != 0.0;
    case STRING:
      return !std::get<String>(value_).is_empty();
    case OBJECT:
      return std::get<Object*>(value_) != nullptr;
    case CALLABLE:
      return !std::get<Callable>(value_).is_null();
    case DICTIONARY:
      return !std::get<Dictionary>(value_).is_empty();
    case ARRAY:
      return !std::get<Array>(value_).is_empty();
    case PACKED_BYTE_ARRAY:
      return !std::get<PackedByteArray>(value_).is_empty();
    case PACKED_STRING_ARRAY:
      return !std::get<PackedStringArray>(value_).is_empty();
    case VARIANT_MAX:
      break;
  }
  return false;
}

int64_t Variant::to_int() const {
  switch (get_type()) {
    case BOOL:
      return std::get<bool>(value_) ? 1 : 0;
    case INT:
      return std::get<int64_t>(value_);
    case FLOAT:
      return clamp_to_int(std::get<double>(value_));
    case STRING:
      // Reads a leading decimal number and ignores the rest: "12abc" gives 12, "3.9" gives 3 and
      // "abc" gives 0. Values out of range stop at the int64_t limits.
      return std::strtoll(std::get<String>(value_).utf8().get_data(), nullptr, 10);
    default:
      return 0;
  }
}

double Variant::to_float() const {
  switch (get_type()) {
    case BOOL:
      return std::get<bool>(value_) ? 1.0 : 0.0;
    case INT:
      // Integers beyond 2^53 in magnitude may be rounded, as a double cannot hold them all
      // exactly.
      return static_cast<double>(std::get<int64_t>(value_));
    case FLOAT:
      return std::get<double>(value_);
    case STRING:
      return std::strtod(std::get<String>(value_).utf8().get_data(), nullptr);
    default:
      return 0.0;
  }
}

Variant::operator String() const {
  // Returns the text itself, without the quotes it would get inside a container.
  if (const auto* s = std::get_if<String>(&value_)) return *s;
  return stringify();
}

Variant::operator Object*() const {
  // Hands out the stored raw pointer; no reference count is raised here.
  if (const auto* o = std::get_if<Object*>(&value_)) return *o;
  return nullptr;
}

Variant::operator Callable() const {
  if (const auto* c = std::get_if<Callable>(&value_)) return *c;
  return Callable();
}

Variant::operator Dictionary() const {
  if (const auto* d = std::get_if<Dictionary>(&value_)) return *d;
  return Dictionary();
}

Variant::operator Array() const {
  if (const auto* a = std::get_if<Array>(&value_)) return *a;
  Array out;
  if (const auto* b = std::get_if<PackedByteArray>(&value_)) {
    // Each byte becomes an INT element, so the result can be changed without touching the packed
    // source.
    for (int64_t i = 0; i < b->size(); i++) out.push_back((*b)[i]);
  } else if (const auto* s = std::get_if<PackedStringArray>(&value_)) {
    for (int64_t i = 0; i < s->size(); i++) out.push_back((*s)[i]);
  }
  return out;
}

Variant::operator PackedByteArray() const {
  if (const auto* b = std::get_if<PackedByteArray>(&value_)) return *b;
  PackedByteArray out;
  if (const auto* a = std::get_if<Array>(&value_)) {
    // Goes through to_int and keeps the low eight bits, so 300 becomes 44 and -1 becomes 255;
    // nothing is clamped to the byte range.
    for (int64_t i = 0; i < a->size(); i++) out.push_back(static_cast<uint8_t>((*a)[i]));
  }
  return out;
}

Variant::operator PackedStringArray() const {
  if (const auto* s = std::get_if<PackedStringArray>(&value_)) return *s;
  PackedStringArray out;
  if (const auto* a = std::get_if<Array>(&value_)) {
    // Elements that are not strings turn into their printed text, so 5 becomes "5".
    for (int64_t i = 0; i < a->size(); i++) out.push_back(String((*a)[i]));
  }
  return out;
}

bool Variant::operator==(const Variant& other) const {
  Type a = get_type(), b = other.get_type();
  // Mixed INT and FLOAT compare as doubles, so 1 equals 1.0, and large integers can match a float
  // that is only their rounded value. Any other pair of differing types is unequal, including BOOL
  // against INT.
  if (a != b) return is_number(a) && is_number(b) && to_float() == other.to_float();
  return value_ == other.value_;
}

// Differs from operator== in two ways: INT never matches FLOAT, and a NaN matches another NaN.
// Without the second rule, a key that is NaN could not be found again, since NaN is unequal even
// to itself.
bool Variant::hash_compare(const Variant& other) const {
  if (get_type() != other.get_type()) return false;
  if (get_type() == FLOAT) {
    double x = std::get<double>(value_), y = std::get<double>(other.value_);
    return x == y || (std::isnan(x) && std::isnan(y));
  }
  return value_ == other.value_;
}

}  // namespace godot
