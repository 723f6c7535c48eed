#pragma once

#include <array>

#include "godot/variant.h"

namespace godot {

// The engine's console and its error and warning outputs. Each joins its arguments' text without
// separators. Safe to call from any thread.
class UtilityFunctions {
 public:
  template <typename... Args>
  static void print(const Variant& p_arg1, const Args&... p_args) {
    call(Output::kPrint, pack(p_arg1, p_args...));
  }
  template <typename... Args>
  static void push_error(const Variant& p_arg1, const Args&... p_args) {
    call(Output::kError, pack(p_arg1, p_args...));
  }
  template <typename... Args>
  static void push_warning(const Variant& p_arg1, const Args&... p_args) {
    call(Output::kWarning, pack(p_arg1, p_args...));
  }

 private:
  enum class Output { kPrint, kError, kWarning };

  template <typename... Args>
  static std::array<Variant, sizeof...(Args)> pack(const Args&... p_args) {
    return {Variant(p_args)...};
  }
  template <size_t N>
  static void call(Output p_output, const std::array<Variant, N>& p_args) {
    std::array<const Variant*, N> pointers{};
    for (size_t i = 0; i < N; i++) pointers[i] = &p_args[i];
    callp(p_output, pointers.data(), static_cast<int>(N));
  }
  static void callp(Output p_output, const Variant* const* p_args, int p_count);
};

}  // namespace godot
