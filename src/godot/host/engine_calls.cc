// Method calls by name and signal delivery.

#include <algorithm>
#include <vector>

#include "godot/host/engine.h"
#include "godot/object.h"

namespace godot::host {
namespace {

// The pointers refer to the elements of args itself, so they hold only while that array is alive
// and not resized.
std::vector<const Variant*> pointers_of(const Array& args) {
  std::vector<const Variant*> pointers;
  for (int64_t i = 0; i < args.size(); i++) pointers.push_back(&args[i]);
  return pointers;
}

// Copies the values, for callables that take an Array instead of a pointer list.
Array array_of(const Variant* const* args, int argc) {
  Array out;
  for (int i = 0; i < argc; i++) out.push_back(*args[i]);
  return out;
}

// Names an object by its class and a null object as "null", which tells more in an error text than
// the bare type would.
std::string type_text(const Variant& v) {
  if (v.get_type() != Variant::OBJECT) return Variant::get_type_name(v.get_type());
  const Object* o = v;
  return o == nullptr ? "null" : o->get_class().std_str();
}

std::string callable_text(const Callable& c) { return Variant(c).stringify().std_str(); }

}  // namespace

Variant Engine::callv(const Handle& object, const String& method, const Array& args, GDExtensionCallError* r_error) {
  // Errors are collected locally because r_error may be null, and copied out at the end on both
  // paths.
  GDExtensionCallError error{GDEXTENSION_CALL_OK, 0, 0};
  Variant result;
  ObjectRecord* r = record(object.id());
  if (r == nullptr) {
    error.error = GDEXTENSION_CALL_ERROR_INSTANCE_IS_NULL;
    report_error("Invalid call to function '" + method.std_str() + "' on a freed or null instance.");
  } else {
    std::vector<const Variant*> pointers = pointers_of(args);
    result = callp(*r, method, pointers.data(), static_cast<int>(pointers.size()), error);
  }
  if (r_error != nullptr) *r_error = error;
  return result;
}

// Runs a method by one of two routes, native function or extension callback, and reports any
// failure once at the end. Callers such as invoke can therefore ignore r_error without losing the
// message. On failure found before the call, the result is a nil Variant.
Variant Engine::callp(ObjectRecord& r, const String& method, const Variant* const* args, int argc,
                      GDExtensionCallError& r_error) {
  r_error = GDExtensionCallError{GDEXTENSION_CALL_OK, 0, 0};
  Variant result;
  const MethodRecord* m = classes_.find_method(r.class_name, method);
  if (m == nullptr) {
    r_error.error = GDEXTENSION_CALL_ERROR_INVALID_METHOD;
  } else if (m->native != nullptr) {
    // Native methods receive only the argument pointers, with no count, so count and types have to
    // be checked before the call.
    if (check_arguments(r, *m, args, argc, r_error)) result = m->native(*this, r, args);
  } else if (r.instance == nullptr) {
    r_error.error = GDEXTENSION_CALL_ERROR_INSTANCE_IS_NULL;
  } else {
    // Arguments are not checked here for extension methods. The callback gets argc and r_error,
    // and what it writes there decides whether the call counts as failed.
    m->call_func(m->method_userdata, r.instance, reinterpret_cast<const GDExtensionConstVariantPtr*>(args), argc,
                 &result, &r_error);
  }
  if (r_error.error != GDEXTENSION_CALL_OK) report_call_error(r, method, args, argc, r_error);
  return result;
}

bool Engine::check_arguments(const ObjectRecord& r, const MethodRecord& m, const Variant* const* args, int argc,
                             GDExtensionCallError& r_error) {
  (void)r;
  // The count must match exactly, as there are no default values. With two declared arguments,
  // passing one gives TOO_FEW_ARGUMENTS and passing three TOO_MANY_ARGUMENTS, both with expected
  // set to 2.
  int expected = static_cast<int>(m.arguments.size());
  if (argc != expected) {
    r_error.error =
        argc < expected ? GDEXTENSION_CALL_ERROR_TOO_FEW_ARGUMENTS : GDEXTENSION_CALL_ERROR_TOO_MANY_ARGUMENTS;
    r_error.expected = expected;
    return false;
  }
  for (int i = 0; i < argc; i++) {
    const ArgumentInfo& a = m.arguments[static_cast<size_t>(i)];
    bool ok = a.type == Variant::NIL || Variant::can_convert_strict(args[i]->get_type(), a.type);
    if (ok && a.type == Variant::OBJECT && !a.class_name.is_empty()) {
      const Object* o = *args[i];
      const ObjectRecord* target = o == nullptr ? nullptr : record_of(o);
      // A null object is accepted for any class. Any other must have a record in this engine,
      // whose class is or derives from the declared one.
      ok = o == nullptr || (target != nullptr && classes_.is_parent_class(target->class_name, a.class_name));
    }
    if (!ok) {
      // argument is the zero-based index and expected carries the wanted type's number;
      // report_call_error turns both back into text.
      r_error = GDExtensionCallError{GDEXTENSION_CALL_ERROR_INVALID_ARGUMENT, i, static_cast<int32_t>(a.type)};
      return false;
    }
  }
  return true;
}

void Engine::report_call_error(const ObjectRecord& r, const String& method, const Variant* const* args, int argc,
                               const GDExtensionCallError& error) {
  std::string where = "function '" + method.std_str() + "' in base '" + r.class_name.std_str() + "'";
  switch (error.error) {
    case GDEXTENSION_CALL_ERROR_INVALID_METHOD:
      report_error("Invalid call. Nonexistent " + where + ".");
      break;
    case GDEXTENSION_CALL_ERROR_INVALID_ARGUMENT:
      // Index 0 is shown as argument 1. The index may come from an extension's callback, so it is
      // checked against argc before args is read, and "?" stands in when it is out of range.
      report_error("Invalid type in " + where + ". Cannot convert argument " + std::to_string(error.argument + 1) +
                   " from " + (error.argument >= 0 && error.argument < argc ? type_text(*args[error.argument]) : "?") +
                   " to " + Variant::get_type_name(static_cast<Variant::Type>(error.expected)) + ".");
      break;
    case GDEXTENSION_CALL_ERROR_TOO_MANY_ARGUMENTS:
    case GDEXTENSION_CALL_ERROR_TOO_FEW_ARGUMENTS:
      report_error("Invalid call to " + where + ". Expected " + std::to_string(error.expected) + " argument(s).");
      break;
    case GDEXTENSION_CALL_ERROR_INSTANCE_IS_NULL:
      report_error("Invalid call to " + where + ": the instance is null.");
      break;
    default:
      report_error("Invalid call to " + where + ".");
      break;
  }
}

// Signals.

Error Engine::connect(const Handle& object, const String& signal, const Callable& callable) {
  ObjectRecord* r = record(object.id());
  // A freed or null object yields the error code alone, without a message.
  return r == nullptr ? ERR_INVALID_PARAMETER : connect(*r, signal, callable);
}

Error Engine::disconnect(const Handle& object, const String& signal, const Callable& callable) {
  ObjectRecord* r = record(object.id());
  return r == nullptr ? ERR_INVALID_PARAMETER : disconnect(*r, signal, callable);
}

Error Engine::connect(ObjectRecord& r, const String& signal, const Callable& callable) {
  if (classes_.find_signal(r.class_name, signal) == nullptr) {
    report_error("In Object of type '" + r.class_name.std_str() + "': Attempt to connect nonexistent signal '" +
                 signal.std_str() + "' to callable '" + callable_text(callable) + "'.");
    return ERR_INVALID_PARAMETER;
  }
  if (callable.is_null()) {
    report_error("Cannot connect to '" + signal.std_str() + "': the provided callable is null.");
    return ERR_INVALID_PARAMETER;
  }
  // Refusing duplicates keeps each pair of signal and callable unique in the list, so one emission
  // reaches a callable once and disconnect has a single entry to erase.
  if (is_connected(r, signal, callable)) {
    report_error("Signal '" + signal.std_str() + "' is already connected to given callable '" +
                 callable_text(callable) + "' in that object.");
    return ERR_INVALID_PARAMETER;
  }
  r.connections.push_back(Connection{signal, callable});
  return OK;
}

Error Engine::disconnect(ObjectRecord& r, const String& signal, const Callable& callable) {
  auto it = std::find_if(r.connections.begin(), r.connections.end(),
                         [&](const Connection& c) { return c.signal == signal && c.callable == callable; });
  if (it == r.connections.end()) {
    report_error("Attempt to disconnect a nonexistent connection from '" + r.class_name.std_str() + "'. Signal: '" +
                 signal.std_str() + "', callable: '" + callable_text(callable) + "'.");
    return ERR_INVALID_PARAMETER;
  }
  r.connections.erase(it);
  return OK;
}

bool Engine::is_connected(const ObjectRecord& r, const String& signal, const Callable& callable) const {
  return std::any_of(r.connections.begin(), r.connections.end(),
                     [&](const Connection& c) { return c.signal == signal && c.callable == callable; });
}

// Returns OK once the signal is known to exist, whether or not anyone is connected and whatever
// the callbacks do.
Error Engine::emit(ObjectRecord& r, const String& signal, const Variant* const* args, int argc) {
  const SignalRecord* s = classes_.find_signal(r.class_name, signal);
  if (s == nullptr) {
    report_error("Can't emit non-existing signal \"" + signal.std_str() + "\".");
    return ERR_UNAVAILABLE;
  }
  // A mismatch is only reported; delivery goes on with the arguments as given.
  check_signal_arguments(r, *s, args, argc);
  // Callbacks may connect, disconnect or free: deliver to the connections present now, each only
  // while it is still connected.
  uint64_t id = r.id;
  // Holds copies, as a callback may change r.connections or destroy r, which is also why the id is
  // saved above. If A and B are connected and A disconnects B, B is skipped; if A connects C, C
  // first hears the next emission; if A frees the emitter, the lookup by id returns null and B is
  // skipped.
  std::vector<Callable> targets;
  for (const Connection& c : r.connections) {
    if (c.signal == signal) targets.push_back(c.callable);
  }
  for (const Callable& target : targets) {
    ObjectRecord* still = record(id);
    if (still == nullptr || !is_connected(*still, signal, target)) continue;
    invoke(target, args, argc);
  }
  return OK;
}

// The engine does not check emissions against the declaration; this model does, so a library
// that emits a signal with the wrong arguments is caught in tests.
void Engine::check_signal_arguments(const ObjectRecord& r, const SignalRecord& s, const Variant* const* args,
                                    int argc) {
  // Comparing the counts first also guards the loop, which stops at the first mismatch and so
  // never indexes past the declared arguments.
  bool ok = static_cast<size_t>(argc) == s.arguments.size();
  for (int i = 0; ok && i < argc; i++) {
    Variant::Type declared = s.arguments[static_cast<size_t>(i)].type;
    // Types must be identical, not merely convertible: an int for a declared float is reported
    // here, although check_arguments would let it through for a native method. The class of an
    // object is not compared.
    ok = declared == Variant::NIL || args[i]->get_type() == declared;
  }
  if (ok) return;
  std::string given;
  for (int i = 0; i < argc; i++) given += (i > 0 ? ", " : "") + type_text(*args[i]);
  std::string declared;
  for (size_t i = 0; i < s.arguments.size(); i++) {
    declared += (i > 0 ? ", " : "") + std::string(Variant::get_type_name(s.arguments[i].type));
  }
  // Both lists are spelled out, so an int and a String sent to a signal declared with one int
  // reads "(int, String)" against "(int)".
  report_error("Signal '" + s.name.std_str() + "' of '" + r.class_name.std_str() + "' emitted with (" + given +
               ") but declared with (" + declared + ").");
}

void Engine::invoke(const Callable& callable, const Variant* const* args, int argc) {
  // A custom callable runs its own code instead of naming a method on an object, so it is called
  // directly and its result dropped.
  if (callable.is_custom()) {
    callable.callv(array_of(args, argc));
    return;
  }
  ObjectRecord* target = record_of(callable.get_object());
  // The target is no longer known to the engine, so the delivery is passed over without an error.
  if (target == nullptr) return;
  GDExtensionCallError error;
  // callp sets error before reading it and reports failures itself, so one failing target does not
  // stop emit from reaching the rest.
  callp(*target, callable.get_method(), args, argc, error);
}

}  // namespace godot::host
