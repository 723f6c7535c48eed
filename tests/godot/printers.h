#pragma once

#include <ostream>

#include "godot/variant.h"

// Readable GoogleTest output for the engine model's values.
namespace godot {
inline void PrintTo(const String& s, std::ostream* os) { *os << '"' << s.utf8().get_data() << '"'; }
inline void PrintTo(const Variant& v, std::ostream* os) {
  *os << Variant::get_type_name(v.get_type()) << '(' << v.stringify().utf8().get_data() << ')';
}
}  // namespace godot
