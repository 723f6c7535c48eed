#pragma once

#include <functional>
#include <memory>

#include "godot/string.h"

namespace godot {

class Array;
class Object;
class Variant;

// Something to call: a method of an object by name, or a custom function. Signals call their
// connected callables with the emitted arguments.
class Callable {
 public:
  using Function = std::function<Variant(const Array& args)>;

  Callable() = default;
  Callable(Object* p_object, const StringName& p_method) : object_(p_object), method_(p_method) {}
  // A custom callable; two copies of it are equal, two separately made ones are not.
  explicit Callable(Function p_function) : function_(std::make_shared<Function>(std::move(p_function))) {}

  bool is_null() const { return !function_ && object_ == nullptr; }
  bool is_valid() const { return !is_null(); }
  bool is_custom() const { return function_ != nullptr; }
  Object* get_object() const { return object_; }
  const StringName& get_method() const { return method_; }

  // Calls the function, or the method through the engine; Nil when there is nothing to call.
  Variant callv(const Array& p_arguments) const;

  bool operator==(const Callable& other) const {
    return function_ == other.function_ && object_ == other.object_ && method_ == other.method_;
  }
  bool operator!=(const Callable& other) const { return !(*this == other); }

 private:
  std::shared_ptr<Function> function_;
  Object* object_ = nullptr;
  StringName method_;
};

}  // namespace godot
