/*
 * Reads a file's whole contents into a string with raw POSIX reads, closing the descriptor on
 * every exit path and reporting open or read failures as nullopt with their strerror text.
 */
#include "platform/file_contents.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {

std::optional<std::string> readFileContents(const std::filesystem::path& file, std::string* error) {
  int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (error) *error = strerror(errno);
    return std::nullopt;
  }
  std::string text;
  char buffer[65536];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      if (error) *error = strerror(errno);
      close(fd);
      return std::nullopt;
    }
  }
  close(fd);
  return text;
}

}  // namespace platform
