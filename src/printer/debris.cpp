#include "printer/debris.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace {

bool ends_with(const char* s, const char* suffix) {
  const size_t n = strlen(s), m = strlen(suffix);
  return n >= m && !strcmp(s + n - m, suffix);
}

// The process number in a framework spool folder's name ("pappl%d.d"), or 0.
pid_t spool_folder_pid(const char* name) {
  if (strncmp(name, "pappl", 5) || !ends_with(name, ".d")) return 0;
  const char* digits = name + 5;
  char* end = nullptr;
  errno = 0;
  const long pid = strtol(digits, &end, 10);
  if (end == digits || strcmp(end, ".d") || errno || pid <= 0 || pid != static_cast<pid_t>(pid)) return 0;
  return static_cast<pid_t>(pid);
}

}  // namespace

void remove_unfinished_print_files(pappl_system_t* system, const char* folder) {
  DIR* dir = opendir(folder);
  if (!dir) return;
  while (dirent* entry = readdir(dir)) {
    if (!ends_with(entry->d_name, ".pdf.tmp")) continue;
    struct stat info;
    if (fstatat(dirfd(dir), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) || !S_ISREG(info.st_mode)) continue;
    if (unlinkat(dirfd(dir), entry->d_name, 0) == 0)
      papplLog(system, PAPPL_LOGLEVEL_WARN, "Removed unfinished print file '%s/%s'.", folder, entry->d_name);
  }
  closedir(dir);
}

void remove_stale_spool_folders(pappl_system_t* system) {
  const char* temp = papplGetTempDir();
  DIR* dir = opendir(temp);
  if (!dir) return;
  const uid_t uid = getuid();
  while (dirent* entry = readdir(dir)) {
    const pid_t pid = spool_folder_pid(entry->d_name);
    if (!pid || pid == getpid()) continue;
    struct stat info;
    if (fstatat(dirfd(dir), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) || !S_ISDIR(info.st_mode) ||
        info.st_uid != uid)
      continue;
    // A process of another user answers EPERM: it runs, and its folder is not ours anyway.
    if (kill(pid, 0) == 0 || errno != ESRCH) continue;
    const std::string path = std::string(temp) + "/" + entry->d_name;
    std::error_code error;
    // Links inside are removed, never followed.
    std::filesystem::remove_all(path, error);
    if (!error)
      papplLog(system, PAPPL_LOGLEVEL_WARN, "Removed stale spool folder '%s'.", path.c_str());
    else
      papplLog(system, PAPPL_LOGLEVEL_ERROR, "Unable to remove stale spool folder '%s': %s", path.c_str(),
               error.message().c_str());
  }
  closedir(dir);
}
