#pragma once

#include <vector>

#include "godot/host/handle.h"
#include "godot/variant.h"

namespace godot::host {

// Connects to one signal of an object and keeps the arguments of every emission, for tests.
class SignalRecorder {
 public:
  SignalRecorder(const Handle& object, const String& signal);
  ~SignalRecorder();
  SignalRecorder(const SignalRecorder&) = delete;
  SignalRecorder& operator=(const SignalRecorder&) = delete;

  bool connected() const { return connected_; }
  size_t count() const { return emissions_.size(); }
  const Array& operator[](size_t i) const { return emissions_.at(i); }
  const std::vector<Array>& emissions() const { return emissions_; }
  void clear() { emissions_.clear(); }

 private:
  Handle object_;
  String signal_;
  Callable callable_;
  bool connected_ = false;
  std::vector<Array> emissions_;
};

}  // namespace godot::host
