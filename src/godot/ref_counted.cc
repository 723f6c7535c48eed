/*
 * Keeps an object's reference count in one of two places: the engine, when _owner is set and the
 * matching interface function exists, or else local_count_.
 */
#include "godot/ref_counted.h"

#include "godot/interface.h"

namespace godot {
namespace {
const internal::Interface& gde() { return internal::gdextension_interface; }
}  // namespace

bool RefCounted::reference() {
  if (_owner != nullptr && gde().ref_counted_reference != nullptr) return gde().ref_counted_reference(_owner) != 0;
  local_count_++;
  return true;
}

bool RefCounted::unreference() {
  if (_owner != nullptr && gde().ref_counted_unreference != nullptr) return gde().ref_counted_unreference(_owner) != 0;
  // Decrements first, so going from 1 to 0 returns true and Ref deletes the object.
  return --local_count_ == 0;
}

int RefCounted::get_reference_count() const {
  if (_owner != nullptr && gde().ref_counted_get_reference_count != nullptr) {
    return static_cast<int>(gde().ref_counted_get_reference_count(_owner));
  }
  return local_count_;
}

}  // namespace godot
