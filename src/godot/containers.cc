/*
 * Implements Array as a checked sequence of Variants and Dictionary as two parallel sequences,
 * where keys_[i] belongs to values_[i]. Dictionary lookups go through find, a linear search, and
 * pairs stay in insertion order. Any change to one sequence must be made to the other at the same
 * index.
 */
#include "godot/variant.h"

namespace godot {

Array::Array() = default;
Array::Array(const Array& other) = default;
Array::Array(Array&& other) noexcept = default;
Array& Array::operator=(const Array& other) = default;
Array& Array::operator=(Array&& other) noexcept = default;
Array::~Array() = default;

int64_t Array::size() const { return static_cast<int64_t>(data_.size()); }
bool Array::is_empty() const { return data_.empty(); }
void Array::clear() { data_.clear(); }

// The sign is tested before the cast, which would turn -1 into a huge size. Growing adds default
// Variants, and shrinking drops the tail.
Error Array::resize(int64_t p_size) {
  if (p_size < 0) return ERR_INVALID_PARAMETER;
  data_.resize(static_cast<size_t>(p_size));
  return OK;
}

void Array::push_back(const Variant& p_value) { data_.push_back(p_value); }
void Array::append(const Variant& p_value) { data_.push_back(p_value); }
// Negative indexes do not count from the end: with size 3, 0 to 2 are accepted, while -1 and 3
// abort.
Variant& Array::operator[](int64_t i) { return data_[internal::checked_index(i, size())]; }
const Variant& Array::operator[](int64_t i) const { return data_[internal::checked_index(i, size())]; }
bool Array::operator==(const Array& other) const { return data_ == other.data_; }

Dictionary::Dictionary() = default;
Dictionary::Dictionary(const Dictionary& other) = default;
Dictionary::Dictionary(Dictionary&& other) noexcept = default;
Dictionary& Dictionary::operator=(const Dictionary& other) = default;
Dictionary& Dictionary::operator=(Dictionary&& other) noexcept = default;
Dictionary::~Dictionary() = default;

int64_t Dictionary::size() const { return static_cast<int64_t>(keys_.size()); }
bool Dictionary::is_empty() const { return keys_.empty(); }

void Dictionary::clear() {
  keys_.clear();
  values_.clear();
}

// Returns the index shared by key and value, or -1. The cost grows with the number of pairs.
int64_t Dictionary::find(const Variant& p_key) const {
  for (size_t i = 0; i < keys_.size(); i++) {
    if (keys_[i].hash_compare(p_key)) return static_cast<int64_t>(i);
  }
  return -1;
}

bool Dictionary::has(const Variant& p_key) const { return find(p_key) >= 0; }

Variant Dictionary::get(const Variant& p_key, const Variant& p_default) const {
  int64_t i = find(p_key);
  return i >= 0 ? values_[static_cast<size_t>(i)] : p_default;
}

// A missing key is inserted with a default value, so even a read through this overload can grow
// the dictionary; get and the const overload do not insert.
Variant& Dictionary::operator[](const Variant& p_key) {
  int64_t i = find(p_key);
  if (i >= 0) return values_[static_cast<size_t>(i)];
  keys_.push_back(p_key);
  values_.emplace_back();
  return values_.back();
}

const Variant& Dictionary::operator[](const Variant& p_key) const {
  static const Variant kNil;
  int64_t i = find(p_key);
  return i >= 0 ? values_[static_cast<size_t>(i)] : kNil;
}

// Later pairs move down by one and keep their order: erasing b from a, b, c leaves c at index 1.
bool Dictionary::erase(const Variant& p_key) {
  int64_t i = find(p_key);
  if (i < 0) return false;
  keys_.erase(keys_.begin() + i);
  values_.erase(values_.begin() + i);
  return true;
}

// Same order as values(), so entry i of both arrays forms a pair.
Array Dictionary::keys() const {
  Array out;
  for (const Variant& k : keys_) out.push_back(k);
  return out;
}

Array Dictionary::values() const {
  Array out;
  for (const Variant& v : values_) out.push_back(v);
  return out;
}

// Equal when they hold the same pairs, whatever their order, as in the engine.
bool Dictionary::operator==(const Dictionary& other) const {
  // Without this test {a: 1} would equal {a: 1, b: 2}, because the loop checks only this side's
  // keys.
  if (size() != other.size()) return false;
  for (size_t i = 0; i < keys_.size(); i++) {
    int64_t j = other.find(keys_[i]);
    if (j < 0 || !(values_[i] == other.values_[static_cast<size_t>(j)])) return false;
  }
  return true;
}

}  // namespace godot
