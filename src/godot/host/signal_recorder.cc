/*
 * Hooks a lambda onto an object's signal at construction and unhooks it at destruction, because
 * the lambda captures this and must not outlive the recorder.
 */
#include "godot/host/signal_recorder.h"

#include "godot/host/engine.h"

namespace godot::host {

SignalRecorder::SignalRecorder(const Handle& object, const String& signal) : object_(object), signal_(signal) {
  callable_ = Callable([this](const Array& args) -> Variant {
    emissions_.push_back(args);
    return Variant();
  });
  connected_ = object_.connect(signal_, callable_) == OK;
}

SignalRecorder::~SignalRecorder() {
  Engine* e = Engine::current();
  // The object may be gone by now, so its record is looked up again.
  ObjectRecord* r = connected_ && e != nullptr && object_.is_valid() ? e->record(object_.id()) : nullptr;
  if (r != nullptr && e->is_connected(*r, signal_, callable_)) e->disconnect(*r, signal_, callable_);
}

}  // namespace godot::host
