#pragma once

// Identity files written by `corvane keygen` and read by --key. A small text file, mode 0600:
//
//   # corvane identity key pair; keep this file private
//   type=ed25519
//   public_key=<64 hex digits>
//   secret_key=<128 hex digits>
//
// "ed25519" is a DHT identity (its secret key is the seed followed by the public key); "x25519"
// (keygen --direct) is a key pair for the direct encrypted mode, with a 32-byte secret key.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "encoding/records.h"

namespace corvane::cli {

struct Identity {
  enum class Kind { kEd25519, kX25519 };

  Kind kind = Kind::kEd25519;
  Key32 public_key{};
  uint8_t secret_key[64] = {};
  size_t secret_size = 64;

  Identity() = default;
  Identity(const Identity& o);
  Identity& operator=(const Identity& o);
  ~Identity();
};

const char* to_string(Identity::Kind kind);

// The file's text, and its parse; the parse names the first thing wrong.
std::string format_identity(const Identity& id);
std::optional<Identity> parse_identity(std::string_view text, std::string* error);

// Writes the file with mode 0600; refuses to replace an existing file unless `replace`.
bool write_identity_file(const std::string& path, const Identity& id, bool replace, std::string* error);
std::optional<Identity> read_identity_file(const std::string& path, std::string* error);

}  // namespace corvane::cli
