#include "printer/spool_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/paths.h"
#include "core/unique_fd.h"

namespace {

constexpr const char* kNamePrefix = ".inkora-spool-";
// The framework names its spool files "FOLDER/pNNNNNjNNNNNNNNN-NAME.EXT" in buffers of 256 bytes
// (its job name part takes at most 63): a longer folder would cut them.
constexpr size_t kMaxPath = 160;

char spool_path[kMaxPath + 1];

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Whether the folder at `path` (not a link) is the user's and none of the `forbidden` mode bits
// are set; looked at through the opened folder.
bool owned_folder(const char* path, mode_t forbidden) {
  const core::UniqueFd fd(open(path, kFolderFlags));
  if (!fd) return false;
  struct stat info;
  const bool ok = fstat(fd.get(), &info) == 0 && info.st_uid == geteuid() && !(info.st_mode & forbidden);
  if (!ok) errno = EPERM;
  return ok;
}

// The same for a folder reached through links.
bool owned_folder_reached(const char* path, mode_t forbidden) {
  struct stat info;
  const bool ok = stat(path, &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == geteuid() && !(info.st_mode & forbidden);
  if (!ok) errno = EPERM;
  return ok;
}

}  // namespace

std::string runtime_spool_parent() {
  const char* dir = getenv("XDG_RUNTIME_DIR");
  if (!dir || dir[0] != '/' || !owned_folder(dir, 077)) return "";
  return dir;
}

bool is_owners_folder(const char* path) { return owned_folder(path, 022); }

bool make_spool_folder(const char* parent) {
  char path[kMaxPath + 1];
  const int n = snprintf(path, sizeof(path), "%s/%s%d-XXXXXX", parent, kNamePrefix, static_cast<int>(getpid()));
  if (n < 0 || static_cast<size_t>(n) > kMaxPath) {
    errno = ENAMETOOLONG;
    return false;
  }
  // mkdtemp makes a new folder, mode 0700, or fails: never one that was there before.
  if (!mkdtemp(path)) return false;
  // Less the umask, which may have taken the owner's own bits.
  (void)chmod(path, 0700);
  if (!owned_folder(path, 077)) {
    const int error = errno;
    rmdir(path);
    errno = error;
    return false;
  }
  memcpy(spool_path, path, sizeof(spool_path));
  return true;
}

const char* spool_folder_path() { return spool_path; }

bool is_spool_folder(const char* path) { return spool_path[0] && path && !strcmp(path, spool_path); }

bool ensure_spool_folder(pappl_system_t* system) {
  if (!spool_path[0]) return true;
  // The folder it lies in as it is reached now (a link to it may have been turned elsewhere):
  // one that others may write to is not made anything in.
  const char* slash = strrchr(spool_path, '/');
  const std::string parent(spool_path, slash && slash != spool_path ? slash - spool_path : 1);
  if (!owned_folder_reached(parent.c_str(), 022)) return false;
  if (const int error = core::makeOwnerOnlyFolderAt(AT_FDCWD, spool_path); error == 0) {
    if (system) papplLog(system, PAPPL_LOGLEVEL_WARN, "Made the missing spool folder '%s' again.", spool_path);
  } else if ((errno = error) != EEXIST) {
    return false;
  }
  // What is there is checked whoever made it.
  return owned_folder(spool_path, 077);
}

void remove_spool_folder() {
  if (spool_path[0]) rmdir(spool_path);
  spool_path[0] = '\0';
}

pid_t spool_folder_pid(const char* name) {
  const size_t prefix = strlen(kNamePrefix);
  if (strncmp(name, kNamePrefix, prefix)) return 0;
  const char* digits = name + prefix;
  char* end = nullptr;
  errno = 0;
  const long pid = strtol(digits, &end, 10);
  if (!isdigit(static_cast<unsigned char>(*digits)) || errno || pid <= 0 || pid != static_cast<pid_t>(pid)) return 0;
  // The six characters mkdtemp chose.
  if (end[0] != '-' || strlen(end + 1) != 6) return 0;
  return static_cast<pid_t>(pid);
}
