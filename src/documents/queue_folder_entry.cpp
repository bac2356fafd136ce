#include "documents/queue_folder_entry.h"

#include "core/output_folders.h"
#include "core/paths.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>

namespace {

std::string errorText(int error) { return std::generic_category().message(error); }

bool fail(std::string* whyNot, std::string text) {
  if (whyNot) *whyNot = std::move(text);
  return false;
}

std::optional<std::string> realPath(const std::string& path, int* error) {
  std::unique_ptr<char, decltype(&free)> resolved(realpath(path.c_str(), nullptr), &free);
  if (!resolved) {
    *error = errno;
    return std::nullopt;
  }
  return std::string(resolved.get());
}

// The path the system gives for an open folder (" (deleted)" after it once the
// folder is gone); empty when it gives none.
std::string openFolderPath(int folderFd) {
  char link[PATH_MAX + 1];
  const std::string self = "/proc/self/fd/" + std::to_string(folderFd);
  ssize_t length = readlink(self.c_str(), link, PATH_MAX);
  return length < 0 ? std::string() : std::string(link, static_cast<size_t>(length));
}

// A folder by its name in an open folder, never through a symbolic link.
core::UniqueFd openChildFolder(int parentFd, const std::string& name) {
  return core::UniqueFd(openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

bool isFolderEntry(int parentFd, const std::string& name) {
  struct stat status {};
  return fstatat(parentFd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(status.st_mode);
}

enum class Unlinked { Done, Folder, Failed };

// Removes a name of an open folder that is not a folder. unlinkat removes a
// symbolic link itself and refuses a folder (EISDIR, or EPERM on some systems).
Unlinked unlinkEntry(int parentFd, const std::string& name, std::string* error) {
  if (unlinkat(parentFd, name.c_str(), 0) == 0) return Unlinked::Done;
  const int failure = errno;
  if ((failure == EISDIR || failure == EPERM) && isFolderEntry(parentFd, name)) return Unlinked::Folder;
  fail(error, errorText(failure));
  return Unlinked::Failed;
}

// A folder on the way down: its descriptor, its names, the next one to remove.
struct OpenLevel {
  core::UniqueFd fd;
  std::string nameInParent;
  std::vector<std::string> names;
  size_t next = 0;
};

}  // namespace

std::string runOutputBaseDirectory() {
  static std::mutex lock;
  static std::map<std::string, std::string> taken;  // by the name it was taken under
  const std::string named = core::OutputBaseDirectory();
  std::lock_guard guard(lock);
  auto it = taken.find(named);
  if (it != taken.end()) return it->second;
  int error = 0;
  std::optional<std::string> real = realPath(named, &error);
  if (!real) return named;
  // A name that leads there without a link is kept as it is (a relative one too).
  std::error_code ignored;
  std::string plain = std::filesystem::absolute(named, ignored).lexically_normal().string();
  while (plain.size() > 1 && plain.back() == '/') plain.pop_back();
  return taken.emplace(named, plain == *real ? named : *real).first->second;
}

std::optional<std::string> outputBaseDirectoryLeadsElsewhere() {
  int error = 0;
  std::optional<std::string> now = realPath(core::OutputBaseDirectory(), &error);
  std::optional<std::string> taken = realPath(runOutputBaseDirectory(), &error);
  if (!now || !taken || *now == *taken) return std::nullopt;
  return now;
}

bool hasPdfExtension(const std::string& path) {
  std::string name = core::lastPathComponent(path);
  size_t dot = name.rfind('.');
  if (dot == std::string::npos) return false;
  std::string extension = name.substr(dot + 1);
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return extension == "pdf";
}

std::optional<QueueFolderEntry> QueueFolderEntry::find(const std::string& path, std::string* whyNot) {
  auto refuse = [whyNot](std::string text) -> std::optional<QueueFolderEntry> {
    fail(whyNot, std::move(text));
    return std::nullopt;
  };
  constexpr const char* kNotInQueueFolder = "Not an entry directly inside a queue folder";
  if (path.find('\0') != std::string::npos) return refuse(kNotInQueueFolder);
  int error = 0;
  std::optional<std::string> resolved = realPath(path, &error);
  if (!resolved) return refuse(errorText(error));
  size_t slash = resolved->rfind('/');
  if (slash == std::string::npos || slash + 1 >= resolved->size()) return refuse(kNotInQueueFolder);
  const std::string parent = slash == 0 ? "/" : resolved->substr(0, slash);
  const std::string name = resolved->substr(slash + 1);

  std::string why = kNotInQueueFolder;
  const std::string base = runOutputBaseDirectory();
  for (const core::OutputQueue& queue : core::kOutputQueues) {
    const std::string queueFolder = core::queueFolderPath(base, queue);
    std::string notOpened;
    core::UniqueFd folderFd = openQueueFolder(queueFolder, &notOpened);
    if (!folderFd) {
      // A path that leads into what stands in the queue folder's place says so.
      std::optional<std::string> target = realPath(queueFolder, &error);
      if (target && *target == parent) why = queueFolder + ": " + notOpened;
      continue;
    }
    // The folder is known by what was opened, so it cannot change after the comparison.
    if (openFolderPath(folderFd.get()) == parent) return QueueFolderEntry(std::move(folderFd), name);
  }
  return refuse(why);
}

core::UniqueFd openQueueFolder(const std::string& folder, std::string* error) {
  core::UniqueFd fd(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    const int failure = errno;
    struct stat status {};
    const bool link = lstat(folder.c_str(), &status) == 0 && S_ISLNK(status.st_mode);
    fail(error, link ? "A symbolic link, not a folder" : errorText(failure));
  }
  return fd;
}

std::optional<std::vector<std::string>> listOpenFolder(int folderFd, std::string* error) {
  auto failed = [error](int failure) -> std::optional<std::vector<std::string>> {
    fail(error, errorText(failure));
    return std::nullopt;
  };
  // The stream takes a descriptor of its own; the caller's stays open.
  int own = fcntl(folderFd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return failed(errno);
  DIR* stream = fdopendir(own);
  if (!stream) {
    int failure = errno;
    close(own);
    return failed(failure);
  }
  rewinddir(stream);
  std::vector<std::string> names;
  int failure = 0;
  while (true) {
    errno = 0;
    const dirent* entry = readdir(stream);
    if (!entry) {
      failure = errno;
      break;
    }
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(stream);
  // A listing that fails part-way counts as failed.
  if (failure != 0) return failed(failure);
  return names;
}

std::optional<FolderListing> listQueueFolder(const std::string& folder, std::string* error) {
  core::UniqueFd opened = openQueueFolder(folder, error);
  if (!opened) return std::nullopt;
  std::optional<std::vector<std::string>> names = listOpenFolder(opened.get(), error);
  if (!names) return std::nullopt;
  return FolderListing{std::move(opened), std::move(*names)};
}

bool QueueFolderEntry::removeFolderEntry(int folderFd, const std::string& name, std::string* error) {
  switch (unlinkEntry(folderFd, name, error)) {
    case Unlinked::Done: return true;
    case Unlinked::Failed: return false;
    case Unlinked::Folder: break;
  }

  // The folder's contents, depth first. Each level stays open and every name
  // is taken relative to its own folder, so no link below is ever followed.
  std::vector<OpenLevel> levels;
  auto descend = [&](int parentFd, const std::string& childName) {
    core::UniqueFd child = openChildFolder(parentFd, childName);
    if (!child) return fail(error, errorText(errno));
    std::optional<std::vector<std::string>> names = listOpenFolder(child.get(), error);
    if (!names) return false;
    levels.push_back(OpenLevel{std::move(child), childName, std::move(*names)});
    return true;
  };
  if (!descend(folderFd, name)) return false;
  while (!levels.empty()) {
    OpenLevel& level = levels.back();
    if (level.next < level.names.size()) {
      const std::string child = level.names[level.next++];
      switch (unlinkEntry(level.fd.get(), child, error)) {
        case Unlinked::Done: continue;
        case Unlinked::Failed: return false;
        case Unlinked::Folder:
          if (!descend(level.fd.get(), child)) return false;
          continue;
      }
    }
    const std::string emptied = level.nameInParent;
    levels.pop_back();
    const int parentFd = levels.empty() ? folderFd : levels.back().fd.get();
    if (unlinkat(parentFd, emptied.c_str(), AT_REMOVEDIR) != 0) return fail(error, errorText(errno));
  }
  return true;
}
