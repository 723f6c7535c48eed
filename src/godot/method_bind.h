/*
 * Turns member function pointers into two kinds of engine callbacks. For calls by name,
 * create_method_bind deduces the class, result, const-ness and parameters and returns a
 * MethodBindT, whose call checks the instance, the count and the argument types before it converts
 * and invokes. For virtual overrides, VirtualCall makes the method pointer part of a plain static
 * function that decodes native arguments with PtrToArg and writes the result to r_ret. That second
 * path checks nothing, so its caller must pass arguments that match the signature.
 */
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "godot/gdextension_interface.h"
#include "godot/object.h"
#include "godot/ptr_to_arg.h"
#include "godot/variant.h"
#include "godot/variant_caster.h"

namespace godot {

// A method bound for calls by name: its argument names and types, its result type, const-ness,
// and a call that converts Variant arguments at the edge. A wrong count or type is reported in the
// call error and the method does not run.
class MethodBind {
 public:
  // Binds are handed out as MethodBind pointers, so deleting one through the base depends on this
  // being virtual.
  virtual ~MethodBind() = default;

  const StringName& get_name() const { return name_; }
  void set_name(const StringName& p_name) { name_ = p_name; }
  const std::vector<StringName>& get_argument_names() const { return argument_names_; }
  void set_argument_names(std::vector<StringName> p_names) { argument_names_ = std::move(p_names); }
  // Counts the types, not the names, so it is right even before any names are set.
  int get_argument_count() const { return static_cast<int>(argument_types_.size()); }
  // i must lie between 0 and get_argument_count() - 1; the index is not range-checked.
  Variant::Type get_argument_type(int i) const { return argument_types_[static_cast<size_t>(i)]; }
  const char* get_argument_class(int i) const { return argument_classes_[static_cast<size_t>(i)]; }
  bool has_return() const { return has_return_; }
  Variant::Type get_return_type() const { return return_type_; }
  bool is_const() const { return is_const_; }

  virtual Variant call(Object* p_instance, const Variant* const* p_args, int64_t p_argcount,
                       GDExtensionCallError& r_error) const = 0;

  // The engine's entry for this bind (method_userdata is the MethodBind).
  static void call_entry(void* p_method_userdata, GDExtensionClassInstancePtr p_instance,
                         const GDExtensionConstVariantPtr* p_args, GDExtensionInt p_argument_count,
                         GDExtensionVariantPtr r_return, GDExtensionCallError* r_error);

 protected:
  StringName name_;
  std::vector<StringName> argument_names_;
  std::vector<Variant::Type> argument_types_;
  // Parallel to argument_types_. It holds bare pointers, so the strings must outlive the bind.
  std::vector<const char*> argument_classes_;
  bool has_return_ = false;
  Variant::Type return_type_ = Variant::NIL;
  bool is_const_ = false;
};

namespace internal {

// For a method int32_t (Foo::*)(bool) const, the parameters are C = Foo, R = int32_t, kConst =
// true and P = {bool}.
template <typename C, typename R, bool kConst, typename... P>
class MethodBindT : public MethodBind {
 public:
  using Method = std::conditional_t<kConst, R (C::*)(P...) const, R (C::*)(P...)>;

  explicit MethodBindT(Method p_method) : method_(p_method) {
    argument_types_ = {Caster<P>::type...};
    argument_classes_ = {Caster<P>::class_name()...};
    is_const_ = kConst;
    if constexpr (!std::is_void_v<R>) {
      has_return_ = true;
      return_type_ = Caster<R>::type;
    }
  }

  Variant call(Object* p_instance, const Variant* const* p_args, int64_t p_argcount,
               GDExtensionCallError& r_error) const override {
    constexpr int64_t kCount = sizeof...(P);
    // Reset first, so that a successful call does not carry an error left over from an earlier
    // one.
    r_error = GDExtensionCallError{GDEXTENSION_CALL_OK, 0, 0};
    if (p_instance == nullptr) {
      r_error.error = GDEXTENSION_CALL_ERROR_INSTANCE_IS_NULL;
    } else if (p_argcount != kCount) {
      // With two parameters, one argument gives TOO_FEW and three give TOO_MANY, both with
      // expected = 2.
      r_error.error =
          p_argcount < kCount ? GDEXTENSION_CALL_ERROR_TOO_FEW_ARGUMENTS : GDEXTENSION_CALL_ERROR_TOO_MANY_ARGUMENTS;
      r_error.expected = static_cast<int32_t>(kCount);
    } else if (check(p_args, r_error, std::index_sequence_for<P...>{})) {
      // The cast is unchecked: the caller must pass an instance of C. By now the count and types
      // are known to fit, so invoke can index p_args freely.
      return invoke(static_cast<C*>(p_instance), p_args, std::index_sequence_for<P...>{});
    }
    return Variant();
  }

 private:
  template <size_t... I>
  static bool check(const Variant* const* p_args, GDExtensionCallError& r_error, std::index_sequence<I...>) {
    // The fold runs left to right and && stops checking after the first failure, so a later
    // argument cannot overwrite the report. If arguments 1 and 2 are both wrong, index 1 is
    // reported. With no parameters the fold is empty and ok stays true.
    bool ok = true;
    ((ok = ok && check_one<P>(*p_args[I], static_cast<int32_t>(I), r_error)), ...);
    return ok;
  }

  template <typename A>
  static bool check_one(const Variant& v, int32_t index, GDExtensionCallError& r_error) {
    if (Caster<A>::accepts(v)) return true;
    // The last field holds the wanted Variant type here, whereas for a wrong count it holds the
    // number of parameters.
    r_error =
        GDExtensionCallError{GDEXTENSION_CALL_ERROR_INVALID_ARGUMENT, index, static_cast<int32_t>(Caster<A>::type)};
    return false;
  }

  template <size_t... I>
  Variant invoke(C* self, const Variant* const* p_args, std::index_sequence<I...>) const {
    // A void result cannot be passed to Variant's constructor, so that case is split off at
    // compile time. The conversions of the arguments may run in any order.
    if constexpr (std::is_void_v<R>) {
      (self->*method_)(Caster<P>::cast(*p_args[I])...);
      return Variant();
    } else {
      return Variant((self->*method_)(Caster<P>::cast(*p_args[I])...));
    }
  }

  Method method_;
};

// The bind is allocated with new and belongs to the caller.
template <typename C, typename R, typename... P>
MethodBind* create_method_bind(R (C::*p_method)(P...)) {
  return new MethodBindT<C, R, false, P...>(p_method);
}

template <typename C, typename R, typename... P>
MethodBind* create_method_bind(R (C::*p_method)(P...) const) {
  return new MethodBindT<C, R, true, P...>(p_method);
}

// Virtual overrides: the engine calls them with native arguments (see ptr_to_arg.h).
template <typename C, typename R, typename... P, size_t... I>
void call_with_ptr_args(C* self, R (C::*p_method)(P...), const GDExtensionConstTypePtr* p_args,
                        GDExtensionTypePtr r_ret, std::index_sequence<I...>) {
  // r_ret is left untouched for a void method. Removing const and reference lets a parameter const
  // String& use the same PtrToArg<String> as a plain String.
  if constexpr (std::is_void_v<R>) {
    (self->*p_method)(PtrToArg<std::remove_cvref_t<P>>::convert(p_args[I])...);
  } else {
    PtrToArg<std::remove_cvref_t<R>>::encode((self->*p_method)(PtrToArg<std::remove_cvref_t<P>>::convert(p_args[I])...),
                                             r_ret);
  }
}

template <typename C, typename R, typename... P, size_t... I>
void call_with_ptr_args(C* self, R (C::*p_method)(P...) const, const GDExtensionConstTypePtr* p_args,
                        GDExtensionTypePtr r_ret, std::index_sequence<I...>) {
  if constexpr (std::is_void_v<R>) {
    (self->*p_method)(PtrToArg<std::remove_cvref_t<P>>::convert(p_args[I])...);
  } else {
    PtrToArg<std::remove_cvref_t<R>>::encode((self->*p_method)(PtrToArg<std::remove_cvref_t<P>>::convert(p_args[I])...),
                                             r_ret);
  }
}

// Left undefined, so anything but a member function pointer matching a specialization below fails
// to compile.
template <typename M>
struct MethodTraits;
template <typename C, typename R, typename... P>
struct MethodTraits<R (C::*)(P...)> {
  using Class = C;
  static constexpr size_t kArity = sizeof...(P);
};
template <typename C, typename R, typename... P>
struct MethodTraits<R (C::*)(P...) const> {
  using Class = C;
  static constexpr size_t kArity = sizeof...(P);
};

// As the method is a template argument, call needs no userdata to find it.
template <auto kMethod>
struct VirtualCall {
  static void call(GDExtensionClassInstancePtr p_instance, const GDExtensionConstTypePtr* p_args,
                   GDExtensionTypePtr r_ret) {
    using Traits = MethodTraits<decltype(kMethod)>;
    // The instance was given to the engine as an Object*, so the void pointer must become that
    // again before the downcast, which may adjust the address.
    auto* self = static_cast<typename Traits::Class*>(static_cast<Object*>(p_instance));
    call_with_ptr_args(self, kMethod, p_args, r_ret, std::make_index_sequence<Traits::kArity>{});
  }
};

}  // namespace internal
}  // namespace godot
