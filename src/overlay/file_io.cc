/*
 * Repeats pread and pwrite until a whole range is transferred, leaving the descriptor's own file
 * position alone, and sizes files through stat, which follows symbolic links.
 */
#include "overlay/file_io.h"

#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

namespace vaeloverlay {

long long pread_full(int fd, uint8_t* buf, size_t len, uint64_t off) {
  size_t done = 0;
  while (done < len) {
    ssize_t n = ::pread(fd, buf + done, len - done, static_cast<off_t>(off + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    // End of file: the caller gets a count below len, not an error.
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<long long>(done);
}

int pwrite_full(int fd, const uint8_t* buf, size_t len, uint64_t off) {
  size_t done = 0;
  while (done < len) {
    ssize_t n = ::pwrite(fd, buf + done, len - done, static_cast<off_t>(off + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // Without this exit, a write that makes no progress would loop forever.
    if (n == 0) return EIO;
    done += static_cast<size_t>(n);
  }
  return 0;
}

bool regular_file_size(const char* path, uint64_t* size) {
  struct stat st {};
  if (::stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (size) *size = static_cast<uint64_t>(st.st_size);
  return true;
}

}  // namespace vaeloverlay
