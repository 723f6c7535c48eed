#pragma once

#include "godot/object.h"

namespace godot {

// An object freed when its last Ref goes. The engine keeps the count; an object the engine does not
// know counts for itself.
class RefCounted : public Object {
  GODOT_NATIVE_CLASS(RefCounted, Object)

 public:
  // True when the count went up.
  bool reference();
  // True when the count reached zero: the caller then destroys the object.
  bool unreference();
  int get_reference_count() const;

 private:
  int local_count_ = 0;
};

// A counted reference to a RefCounted object.
template <typename T>
class Ref {
 public:
  Ref() = default;
  Ref(T* p_object) { ref_pointer(p_object); }
  Ref(const Ref& other) { ref_pointer(other.object_); }
  Ref(Ref&& other) noexcept : object_(other.object_) { other.object_ = nullptr; }
  template <typename U>
  Ref(const Ref<U>& other) {
    ref_pointer(Object::cast_to<T>(other.ptr()));
  }
  ~Ref() { unref(); }

  Ref& operator=(const Ref& other) {
    if (other.object_ != object_) {
      T* previous = object_;
      object_ = nullptr;
      ref_pointer(other.object_);
      release(previous);
    }
    return *this;
  }
  Ref& operator=(Ref&& other) noexcept {
    if (this != &other) {
      unref();
      object_ = other.object_;
      other.object_ = nullptr;
    }
    return *this;
  }

  T* ptr() const { return object_; }
  T* operator->() const { return object_; }
  T& operator*() const { return *object_; }
  bool is_valid() const { return object_ != nullptr; }
  bool is_null() const { return object_ == nullptr; }
  bool operator==(const T* p_object) const { return object_ == p_object; }
  bool operator!=(const T* p_object) const { return object_ != p_object; }

  void instantiate() { *this = Ref(memnew(T)); }
  void unref() {
    T* previous = object_;
    object_ = nullptr;
    release(previous);
  }

 private:
  void ref_pointer(T* p_object) {
    if (p_object != nullptr && p_object->reference()) object_ = p_object;
  }
  static void release(T* p_object) {
    if (p_object != nullptr && p_object->unreference()) memdelete(p_object);
  }

  T* object_ = nullptr;
};

}  // namespace godot
