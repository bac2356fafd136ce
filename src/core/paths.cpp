#include "core/paths.h"

#include <sys/stat.h>

#include <filesystem>
#include <system_error>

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
  if (joined != "/") joined += '/';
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
  return slash == 0 ? "/" : withoutTrailingSeparators(trimmed.substr(0, slash));
}

void makeOwnerOnlyFolder(const std::string& folder) {
  const std::string trimmed = withoutTrailingSeparators(folder);
  std::error_code ignored;
  std::filesystem::create_directories(std::filesystem::path(trimmed).parent_path(), ignored);
  mkdir(trimmed.c_str(), 0700);
}

}  // namespace core
