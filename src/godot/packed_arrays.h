/*
 * Provides two growable arrays, one of raw bytes and one of Strings, each a thin layer over a
 * std::vector it owns. Sizes and indices are signed 64-bit here but unsigned in the vector, so
 * values are cast at that boundary. Copying an array copies its elements, so a change to one copy
 * never shows in another.
 */
#pragma once

#include <cstdint>
#include <vector>

#include "godot/defs.h"
#include "godot/string.h"

namespace godot {

// Bytes with value semantics, as the engine's PackedByteArray.
class PackedByteArray {
 public:
  PackedByteArray() = default;

  int64_t size() const { return static_cast<int64_t>(data_.size()); }
  bool is_empty() const { return data_.empty(); }
  // Points straight into the vector's storage, so growing the array can leave it dangling; fetch
  // it again after resize or push_back.
  const uint8_t* ptr() const { return data_.data(); }
  uint8_t* ptrw() { return data_.data(); }
  Error resize(int64_t p_size) {
    // Tested before the cast, because -1 would become the largest size_t and make the vector throw
    // instead of returning an error.
    if (p_size < 0) return ERR_INVALID_PARAMETER;
    // Growing adds zero bytes; shrinking drops the tail.
    data_.resize(static_cast<size_t>(p_size));
    return OK;
  }
  void clear() { data_.clear(); }
  bool push_back(uint8_t p_value) {
    data_.push_back(p_value);
    return true;
  }
  void append(uint8_t p_value) { data_.push_back(p_value); }
  void append_array(const PackedByteArray& other) { data_.insert(data_.end(), other.data_.begin(), other.data_.end()); }

  uint8_t& operator[](int64_t i) { return data_[internal::checked_index(i, size())]; }
  const uint8_t& operator[](int64_t i) const { return data_[internal::checked_index(i, size())]; }

  bool operator==(const PackedByteArray& other) const { return data_ == other.data_; }
  bool operator!=(const PackedByteArray& other) const { return data_ != other.data_; }

 private:
  std::vector<uint8_t> data_;
};

// Strings with value semantics, as the engine's PackedStringArray.
class PackedStringArray {
 public:
  PackedStringArray() = default;

  int64_t size() const { return static_cast<int64_t>(data_.size()); }
  bool is_empty() const { return data_.empty(); }
  Error resize(int64_t p_size) {
    if (p_size < 0) return ERR_INVALID_PARAMETER;
    // Growing adds empty Strings at the end.
    data_.resize(static_cast<size_t>(p_size));
    return OK;
  }
  void clear() { data_.clear(); }
  bool push_back(const String& p_value) {
    data_.push_back(p_value);
    return true;
  }
  void append(const String& p_value) { data_.push_back(p_value); }

  String& operator[](int64_t i) { return data_[internal::checked_index(i, size())]; }
  const String& operator[](int64_t i) const { return data_[internal::checked_index(i, size())]; }

  bool operator==(const PackedStringArray& other) const { return data_ == other.data_; }
  bool operator!=(const PackedStringArray& other) const { return data_ != other.data_; }

 private:
  std::vector<String> data_;
};

}  // namespace godot
