#pragma once

#include <string>

namespace corvane::testkit {

// A fresh directory under $TMPDIR (or /tmp) that is removed, with everything in it, on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string file(const std::string& name) const;

 private:
  std::string path_;
};

// Writes bytes to a file, replacing it. Returns false on any error.
bool write_file(const std::string& path, const std::string& bytes);
// Reads a whole file; empty on error.
std::string read_file(const std::string& path);

}  // namespace corvane::testkit
