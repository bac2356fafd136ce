/*
 * Takes paths apart and joins them as text, without touching the disk, and makes owner-only
 * folders; makeOwnerOnlyFolder calls makeOwnerOnlyFolderAt on each prefix of the path in turn.
 */
#include "core/paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace core {

namespace {

std::string withoutTrailingSeparators(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace

std::string joinPath(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  std::string joined = withoutTrailingSeparators(folder);
  // The root already ends with its separator, and adding another would give "//".
  if (joined != "/") joined += '/';
  // The name's leading separators are dropped: joinPath("/a/", "/b") gives "/a/b", and a name made
  // only of separators leaves "/a/".
  size_t start = name.find_first_not_of('/');
  joined += start == std::string::npos ? std::string() : name.substr(start);
  return joined;
}

std::string lastPathComponent(const std::string& path) {
  const std::string trimmed = withoutTrailingSeparators(path);
  size_t slash = trimmed.rfind('/');
  return slash == std::string::npos || trimmed == "/" ? trimmed : trimmed.substr(slash + 1);
}

std::string deletingLastPathComponent(const std::string& path) {
  const std::string trimmed = withoutTrailingSeparators(path);
  size_t slash = trimmed.rfind('/');
  if (slash == std::string::npos || trimmed == "/") return std::string();
  // Trimmed again, so that "/a//b" yields "/a" and not "/a/".
  return slash == 0 ? "/" : withoutTrailingSeparators(trimmed.substr(0, slash));
}

int makeOwnerOnlyFolderAt(int dirFd, const char* path) {
  if (mkdirat(dirFd, path, 0700)) return errno;
  // The umask may have taken bits the owner needs; it has none to add.
  const int fd = openat(dirFd, path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    (void)fchmod(fd, 0700);
    close(fd);
  }
  return 0;
}

void makeOwnerOnlyFolder(const std::string& folder) {
  // The search below starts at index 1, so an absolute path's leading slash never becomes a level
  // of its own; each level's error, EEXIST included, is dropped.
  const std::string trimmed = withoutTrailingSeparators(folder);
  // Every missing level, from the top down.
  for (size_t at = trimmed.find('/', 1); at != std::string::npos; at = trimmed.find('/', at + 1))
    makeOwnerOnlyFolderAt(AT_FDCWD, trimmed.substr(0, at).c_str());
  if (!trimmed.empty()) makeOwnerOnlyFolderAt(AT_FDCWD, trimmed.c_str());
}

}  // namespace core
