#include "documents/queue_folder_entry.h"

#include "core/output_folders.h"
#include "core/paths.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <memory>

namespace {

std::optional<std::string> realPath(const std::string& path) {
  std::unique_ptr<char, decltype(&free)> resolved(realpath(path.c_str(), nullptr), &free);
  if (!resolved) return std::nullopt;
  return std::string(resolved.get());
}

}  // namespace

bool hasPdfExtension(const std::string& path) {
  std::string name = core::lastPathComponent(path);
  size_t dot = name.rfind('.');
  if (dot == std::string::npos) return false;
  std::string extension = name.substr(dot + 1);
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return extension == "pdf";
}

std::optional<QueueFolderEntry> QueueFolderEntry::find(const std::string& path) {
  if (path.find('\0') != std::string::npos) return std::nullopt;
  std::optional<std::string> resolved = realPath(path);
  if (!resolved) return std::nullopt;
  size_t slash = resolved->rfind('/');
  if (slash == std::string::npos || slash + 1 >= resolved->size()) return std::nullopt;
  const std::string parent = slash == 0 ? "/" : resolved->substr(0, slash);

  std::optional<std::string> folder;
  const std::string base = core::OutputBaseDirectory();
  for (const core::OutputQueue& queue : core::kOutputQueues) {
    std::optional<std::string> queueFolder = realPath(core::queueFolderPath(base, queue));
    if (queueFolder && *queueFolder == parent) folder = queueFolder;
  }
  if (!folder) return std::nullopt;

  core::UniqueFd folderFd(open(folder->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folderFd) return std::nullopt;
  // The folder opened must still be the queue folder that was resolved.
  char link[PATH_MAX + 1];
  std::string self = "/proc/self/fd/" + std::to_string(folderFd.get());
  ssize_t length = readlink(self.c_str(), link, PATH_MAX);
  if (length < 0 || std::string(link, static_cast<size_t>(length)) != *folder) return std::nullopt;
  return QueueFolderEntry(std::move(folderFd), resolved->substr(slash + 1));
}
