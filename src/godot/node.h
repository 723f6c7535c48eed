#pragma once

#include "godot/class_db.h"
#include "godot/object.h"

namespace godot {

// A scene node. The engine calls an override of "_process" once a frame.
class Node : public Object {
  GODOT_NATIVE_CLASS(Node, Object)

 public:
  virtual void _process(double p_delta) { (void)p_delta; }

 protected:
  template <typename T, typename B>
  static void register_virtuals() {
    Object::register_virtuals<T, B>();
    GODOT_BIND_VIRTUAL(_process)
  }
};

}  // namespace godot
