/*
 * Converts identity key pairs to and from their text form and moves that text to and from disk.
 * Writing goes from format_identity to a file opened with owner-only permissions; reading loads
 * the text and hands it to parse_identity, which feeds each line to parse_field and lets
 * check_identity judge the result as a whole. The kind of key decides secret_size, and that size
 * governs how many secret bytes are printed or expected. Identity and WipedText clear their own
 * secret bytes on destruction.
 */
#include "cli/key_file.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/hex.h"

namespace corvane::cli {

namespace {

// Text that held a secret is wiped before it is released.
struct WipedText {
  std::string text;
  ~WipedText() {
    if (!text.empty()) sodium_memzero(text.data(), text.size());
  }
};

// Dropping '\r' lets files with "\r\n" line ends parse. The result is a view into the caller's
// text, which must outlive it.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Sets the kind and the secret's size together, since parse_field and format_identity rely on the
// size matching the kind. An unknown name leaves id untouched.
bool parse_type(std::string_view v, Identity& id) {
  if (v == "ed25519") {
    id.kind = Identity::Kind::kEd25519, id.secret_size = 64;
  } else if (v == "x25519") {
    id.kind = Identity::Kind::kX25519, id.secret_size = 32;
  } else {
    return false;
  }
  return true;
}

// Checks what the fields say together once the whole file is read.
bool check_identity(const Identity& id, bool has_public, bool has_secret, std::string* error) {
  if (!has_public || !has_secret) {
    *error = std::string("missing ") + (has_public ? "secret_key" : "public_key");
    return false;
  }
  // The second half of an Ed25519 secret key is the public key, so a mixed-up pair shows without
  // any curve arithmetic. An X25519 secret holds no such copy, so nothing is compared for it.
  if (id.kind == Identity::Kind::kEd25519 && std::memcmp(id.secret_key + 32, id.public_key.data(), 32) != 0) {
    *error = "public_key does not belong to secret_key";
    return false;
  }
  return true;
}

}  // namespace

Identity::Identity(const Identity& o) : kind(o.kind), public_key(o.public_key), secret_size(o.secret_size) {
  // Copies all 64 bytes whatever secret_size says, so the unused tail of an X25519 key stays as it
  // was in the source.
  std::memcpy(secret_key, o.secret_key, sizeof secret_key);
}

Identity& Identity::operator=(const Identity& o) {
  kind = o.kind, public_key = o.public_key, secret_size = o.secret_size;
  std::memcpy(secret_key, o.secret_key, sizeof secret_key);
  return *this;
}

// Each copy clears its own array, so a temporary Identity does not leave its key in memory when it
// goes.
Identity::~Identity() { sodium_memzero(secret_key, sizeof secret_key); }

const char* to_string(Identity::Kind kind) {
  switch (kind) {
    case Identity::Kind::kEd25519:
      return "ed25519";
    case Identity::Kind::kX25519:
      return "x25519";
  }
  // Reached only for a value outside the enumerators.
  return "unknown";
}

std::string format_identity(const Identity& id) {
  // The hexadecimal form reveals as much as the raw key, hence the wiping holder.
  WipedText secret{to_hex(id.secret_key, id.secret_size)};
  // Built in place in a buffer that never grows, so no partial copy of the secret is left behind.
  std::string out;
  out.reserve(256);
  out.append("# corvane identity key pair; keep this file private\ntype=").append(to_string(id.kind));
  out.append("\npublic_key=").append(key_hex(id.public_key)).append("\nsecret_key=");
  out.append(secret.text).append("\n");
  return out;
}

namespace {

struct ParseState {
  Identity id;
  bool has_public = false, has_secret = false;
};

// One "name=value" line into the state; the reason when it is not acceptable.
std::string parse_field(std::string_view name, std::string_view value, ParseState& st) {
  if (name == "type") {
    if (!parse_type(value, st.id)) return "unknown type '" + std::string(value) + "'";
  } else if (name == "public_key") {
    st.has_public = from_hex(value, st.id.public_key.data(), 32);
    if (!st.has_public) return "public_key is not 64 hexadecimal digits";
  } else if (name == "secret_key") {
    // The expected length follows the type known so far, Ed25519 by default: 128 digits, or 64
    // after type=x25519. An X25519 file must therefore name its type before its secret_key. The
    // size test comes first, so from_hex runs only on text of the right length.
    st.has_secret = value.size() == 2 * st.id.secret_size && from_hex(value, st.id.secret_key, st.id.secret_size);
    if (!st.has_secret) return "secret_key is not " + std::to_string(2 * st.id.secret_size) + " hexadecimal digits";
  } else {
    return "unexpected line";
  }
  return "";
}

}  // namespace

std::optional<Identity> parse_identity(std::string_view text, std::string* error) {
  ParseState st;
  std::string why;
  // Stops at the first complaint. line_no counts blank and comment lines too, because continue
  // still runs the increment, so the number matches what an editor shows.
  for (int line_no = 1; !text.empty() && why.empty(); line_no++) {
    size_t nl = text.find('\n');
    std::string_view line = trim(text.substr(0, nl));
    // With no newline left the rest of the text is consumed, which ends the loop after a last line
    // that lacks one.
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (line.empty() || line[0] == '#') continue;
    size_t eq = line.find('=');
    // A line without '=' counts as a name with an empty value, so parse_field rejects it with its
    // usual messages.
    std::string_view name = eq == std::string_view::npos ? line : trim(line.substr(0, eq));
    std::string_view value = eq == std::string_view::npos ? std::string_view() : trim(line.substr(eq + 1));
    why = parse_field(name, value, st);
    if (!why.empty()) why = "line " + std::to_string(line_no) + ": " + why;
  }
  // The check across fields runs only when every line was accepted; otherwise the line's own error
  // is kept.
  if (why.empty() && check_identity(st.id, st.has_public, st.has_secret, &why)) return st.id;
  if (error != nullptr) *error = why;
  return std::nullopt;
}

bool write_identity_file(const std::string& path, const Identity& id, bool replace, std::string* error) {
  // O_EXCL makes the existence test and the creation one step, so a file that appears in between
  // is not overwritten. With replace, the old content is dropped at open.
  int flags = O_WRONLY | O_CREAT | (replace ? O_TRUNC : O_EXCL);
  int fd = ::open(path.c_str(), flags, 0600);
  if (fd < 0) {
    *error = errno == EEXIST ? "'" + path + "' exists already (use --force to replace it)"
                             : "cannot write '" + path + "': " + std::strerror(errno);
    return false;
  }
  ::fchmod(fd, 0600);
  // The mode given to open applies only to a new file, so the permissions are set on the
  // descriptor before any key text is written.
  WipedText text{format_identity(id)};
  size_t done = 0;
  while (done < text.text.size()) {
    ssize_t n = ::write(fd, text.text.data() + done, text.text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *error = "cannot write '" + path + "': " + std::strerror(errno);
      ::close(fd);
      return false;
    }
    // write may accept only part of the text; the next round continues from there.
    done += size_t(n);
  }
  // Some file systems report a failed write only at close, so success is not claimed before it.
  if (::close(fd) != 0) {
    *error = "cannot write '" + path + "': " + std::strerror(errno);
    return false;
  }
  return true;
}

std::optional<Identity> read_identity_file(const std::string& path, std::string* error) {
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) {
    *error = "cannot read key file '" + path + "': " + std::strerror(errno);
    return std::nullopt;
  }
  WipedText text;
  // Reserved up front so the text never moves and leaves an unwiped copy behind.
  text.text.reserve(4096 + 512);
  char buf[512];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0 && text.text.size() < 4096) text.text.append(buf, size_t(n));
  // The last chunk of the file, possibly with key digits, is still in this stack buffer.
  sodium_memzero(buf, sizeof buf);
  ::close(fd);
  std::string why;
  std::optional<Identity> id = parse_identity(text.text, &why);
  if (!id) *error = "bad key file '" + path + "': " + why;
  return id;
}

}  // namespace corvane::cli
