#pragma once

// The values a user types (keys, hashes, addresses, topics) and the text forms the tool prints.
// Pure functions; every parser names what was wrong.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "encoding/records.h"

namespace corvane::cli {

// 64 hexadecimal digits (either case) as 32 bytes; `what` names the value in the error
// ("public key", "content hash").
std::optional<Key32> parse_key32(std::string_view text, const char* what, std::string* error);

// "a.b.c.d:port" with a port 1-65535 (a bootstrap node or a direct server).
std::optional<IPv4Address> parse_node_address(std::string_view text, std::string* error);
// "a.b.c.d" or "a.b.c.d:port" (an address to bind; the port defaults to default_port; 0 is any
// free port).
std::optional<IPv4Address> parse_bind_address(std::string_view text, uint16_t default_port, std::string* error);

// A whole decimal number within [min, max].
std::optional<int64_t> parse_integer(std::string_view text, int64_t min, int64_t max);
// A positive decimal number of seconds (fractions allowed).
std::optional<double> parse_seconds(std::string_view text);

// A topic from the command line: 64 hex digits are taken as the topic itself; any other text is
// hashed (BLAKE2b-256 of its UTF-8 bytes), so peers agree on a topic by its name.
Key32 topic_from_text(std::string_view text);
// The topic a shared file is found under: BLAKE2b-256 of "corvane-share:" and the content hash.
Key32 share_topic(const Key32& content_hash);

// "1.5 MiB", "812 B", "3.2 GiB".
std::string format_bytes(uint64_t bytes);
// "0:07", "12:03", "1:02:03"; "--:--" when unknown (negative).
std::string format_eta(double seconds);

// Whether bytes are printable text (UTF-8 without control characters other than tab).
bool is_printable_text(const std::vector<uint8_t>& bytes);

}  // namespace corvane::cli
