/*
 * Calls write(2) in a loop until the whole buffer is written or a write fails, moving past each
 * partial write.
 */
#include "core/write_all.h"

#include <unistd.h>

#include <cerrno>

namespace core {

bool writeAll(int fd, const void* data, std::size_t length) {
  const char* next = static_cast<const char*>(data);
  while (length > 0) {
    ssize_t written = write(fd, next, length);
    if (written < 0) {
      // EAGAIN on a non-blocking descriptor is retried at once, without waiting.
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    next += written;
    length -= static_cast<std::size_t>(written);
  }
  return true;
}

}  // namespace core
