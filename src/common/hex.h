#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// Lower-case hexadecimal, two digits per byte, high nibble first.
std::string to_hex(const uint8_t* data, size_t len);
inline std::string to_hex(const std::vector<uint8_t>& v) { return to_hex(v.data(), v.size()); }

// The form log lines use to identify a key: its first four bytes ("%02x%02x%02x%02x").
std::string short_hex(const uint8_t* key32);

// Strict parse: an even number of hexadecimal digits (either case). Returns false and leaves
// out untouched on any other input.
bool from_hex(std::string_view text, std::vector<uint8_t>* out);
// Strict parse of exactly out_len bytes.
bool from_hex(std::string_view text, uint8_t* out, size_t out_len);

}  // namespace corvane
