/*
 * Names an engine object by id and looks its record up again on each use, so a handle stores no
 * pointer to the object itself. Construction and copying go through acquire(), which takes a
 * reference for reference-counted objects; a move hands that reference over, and release() gives
 * it back. Calls test is_valid() before forwarding to the engine and answer an empty value or an
 * error when the object is gone.
 */
#include "godot/host/handle.h"

#include "godot/host/engine.h"

namespace godot::host {

Handle::Handle(Engine* engine, uint64_t id) : engine_(engine), id_(id) { acquire(); }

Handle::Handle(const Handle& other) : engine_(other.engine_), id_(other.id_) { acquire(); }

// Takes over the source's reference without changing the count, then empties the source so that
// its destructor releases nothing.
Handle::Handle(Handle&& other) noexcept
    : engine_(other.engine_), id_(other.id_), holds_reference_(other.holds_reference_) {
  other.engine_ = nullptr;
  other.id_ = 0;
  other.holds_reference_ = false;
}

Handle& Handle::operator=(const Handle& other) {
  if (this != &other) {
    // The new reference is taken before the old one is dropped: with two handles on one object the
    // count goes 2, 3, 2.
    Handle copy(other);
    *this = std::move(copy);
  }
  return *this;
}

Handle& Handle::operator=(Handle&& other) noexcept {
  if (this != &other) {
    release();
    engine_ = other.engine_;
    id_ = other.id_;
    holds_reference_ = other.holds_reference_;
    other.engine_ = nullptr;
    other.id_ = 0;
    other.holds_reference_ = false;
  }
  return *this;
}

Handle::~Handle() { release(); }

void Handle::acquire() {
  ObjectRecord* r = is_valid() ? engine_->record(id_) : nullptr;
  // Remembers whether a reference was really taken, so release() gives back only what this handle
  // holds.
  holds_reference_ = r != nullptr && r->ref_counted && engine_->reference(*r);
}

// The engine may be gone already (a handle kept past it); then there is nothing to release.
void Handle::release() {
  if (holds_reference_ && Engine::current() == engine_) {
    ObjectRecord* r = engine_->record(id_);
    // A true answer from unreference() means the last reference went, and this handle must then
    // destroy the object.
    if (r != nullptr && engine_->unreference(*r)) engine_->destroy(*r);
  }
  holds_reference_ = false;
}

bool Handle::is_valid() const {
  // The comparison comes before engine_ is used, since the pointer may outlive its engine.
  return engine_ != nullptr && Engine::current() == engine_ && engine_->record(id_) != nullptr;
}

Object* Handle::object() const {
  ObjectRecord* r = is_valid() ? engine_->record(id_) : nullptr;
  return r == nullptr ? nullptr : r->instance;
}

String Handle::get_class() const {
  ObjectRecord* r = is_valid() ? engine_->record(id_) : nullptr;
  return r == nullptr ? String() : r->class_name;
}

bool Handle::is_class(const String& cls) const { return is_valid() && engine_->is_parent_class(get_class(), cls); }

Variant Handle::callv(const String& method, const Array& args, GDExtensionCallError* r_error) const {
  if (!is_valid()) {
    if (r_error != nullptr) *r_error = GDExtensionCallError{GDEXTENSION_CALL_ERROR_INSTANCE_IS_NULL, 0, 0};
    if (Engine::current() != nullptr) {
      Engine::current()->report_error("Invalid call to function '" + method.std_str() +
                                      "' on a freed or null instance.");
    }
    return Variant();
  }
  return engine_->callv(*this, method, args, r_error);
}

Error Handle::connect(const String& signal, const Callable& callable) const {
  return is_valid() ? engine_->connect(*this, signal, callable) : ERR_INVALID_PARAMETER;
}

Error Handle::disconnect(const String& signal, const Callable& callable) const {
  return is_valid() ? engine_->disconnect(*this, signal, callable) : ERR_INVALID_PARAMETER;
}

void Handle::free() const {
  if (is_valid()) engine_->free(*this);
}

}  // namespace godot::host
