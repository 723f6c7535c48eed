/*
 * Forwards object operations to the engine through the function table, with the handle _owner
 * naming the engine object. Each forwarder first tests for a missing owner or function and then
 * falls back to a neutral result, so objects can exist without an engine. Binding happens after
 * construction, and destruction goes back through the engine once an owner exists.
 */
#include "godot/object.h"

#include "godot/interface.h"

namespace godot {
namespace {
const internal::Interface& gde() { return internal::gdextension_interface; }
}  // namespace

String Object::get_class() const {
  String name;
  if (_owner != nullptr && gde().object_get_class_name != nullptr && gde().object_get_class_name(_owner, &name)) {
    return name;
  }
  return get_class_static();
}

bool Object::is_class(const String& p_class) const {
  // Without an owner only "Object" matches, because get_class_static is resolved at compile time;
  // cast_to uses dynamic_cast for such objects instead.
  if (_owner == nullptr || gde().object_is_class == nullptr) return p_class == get_class_static();
  return gde().object_is_class(_owner, p_class.utf8().get_data()) != 0;
}

uint64_t Object::get_instance_id() const {
  if (_owner == nullptr || gde().object_get_instance_id == nullptr) return 0;
  return gde().object_get_instance_id(_owner);
}

Error Object::emit_signalp(const StringName& p_signal, const Variant** p_args, int p_argcount) {
  // A constructor gets this too, as _owner is still null there.
  if (_owner == nullptr || gde().object_emit_signal == nullptr) return ERR_UNCONFIGURED;
  return static_cast<Error>(gde().object_emit_signal(
      _owner, p_signal.utf8().get_data(), reinterpret_cast<const GDExtensionConstVariantPtr*>(p_args), p_argcount));
}

Error Object::connect(const StringName& p_signal, const Callable& p_callable, uint32_t p_flags) {
  if (_owner == nullptr || gde().object_connect == nullptr) return ERR_UNCONFIGURED;
  return static_cast<Error>(gde().object_connect(_owner, p_signal.utf8().get_data(), &p_callable, p_flags));
}

void Object::disconnect(const StringName& p_signal, const Callable& p_callable) {
  if (_owner == nullptr || gde().object_disconnect == nullptr) return;
  gde().object_disconnect(_owner, p_signal.utf8().get_data(), &p_callable);
}

bool Object::is_connected(const StringName& p_signal, const Callable& p_callable) const {
  if (_owner == nullptr || gde().object_is_connected == nullptr) return false;
  return gde().object_is_connected(_owner, p_signal.utf8().get_data(), &p_callable) != 0;
}

Variant Object::callv(const StringName& p_method, const Array& p_arguments) {
  Variant result;
  if (_owner == nullptr || gde().object_call == nullptr) return result;
  std::vector<const Variant*> pointers;
  // These point into p_arguments, which must stay unchanged until the call returns.
  for (int64_t i = 0; i < p_arguments.size(); i++) pointers.push_back(&p_arguments[i]);
  GDExtensionCallError error{GDEXTENSION_CALL_OK, 0, 0};
  gde().object_call(_owner, p_method.utf8().get_data(),
                    reinterpret_cast<const GDExtensionConstVariantPtr*>(pointers.data()), p_arguments.size(), &result,
                    &error);
  return result;
}

Variant Callable::callv(const Array& p_arguments) const {
  // A stored function wins over an object and method; a Callable with neither yields nil.
  if (function_) return (*function_)(p_arguments);
  if (object_ != nullptr) return object_->callv(method_, p_arguments);
  return Variant();
}

namespace internal {

void bind_to_engine(Object* p_object, const char* p_class, const char* p_native_class) {
  if (gdextension_interface.classdb_construct_object == nullptr) return;
  // The engine constructs the nearest native class, then learns the extension class below. For Foo
  // derived from Node these are "Node" and "Foo".
  GDExtensionObjectPtr owner = gdextension_interface.classdb_construct_object(p_native_class);
  if (owner == nullptr) return;
  // Set before object_set_instance, so a callback made from there would already find the owner.
  p_object->_owner = owner;
  gdextension_interface.object_set_instance(owner, p_class, p_object);
}

void destroy(Object* p_object) {
  if (p_object->_owner != nullptr && gdextension_interface.object_destroy != nullptr) {
    gdextension_interface.object_destroy(p_object->_owner);  // the engine frees the instance
  } else {
    // Exactly one branch may free the instance, or it would be freed twice.
    delete p_object;
  }
}

}  // namespace internal
}  // namespace godot
