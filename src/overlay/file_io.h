#pragma once

// Positioned file reads and writes that retry on EINTR and continue after short transfers.

#include <cstddef>
#include <cstdint>

namespace vaeloverlay {

// Reads up to len bytes at off; answers the bytes read (short only at end of file) or -1 with
// errno set.
long long pread_full(int fd, uint8_t* buf, size_t len, uint64_t off);

// Writes all len bytes at off; answers 0, or the errno value of the failure (a write that
// returns 0 counts as EIO).
int pwrite_full(int fd, const uint8_t* buf, size_t len, uint64_t off);

// True when path names a regular file; its size goes to *size.
bool regular_file_size(const char* path, uint64_t* size);

}  // namespace vaeloverlay
