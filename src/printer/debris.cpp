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

#include "printer/accepted_jobs.h"
#include "printer/spool_folder.h"

namespace {

bool ends_with(const char* s, const char* suffix) {
  const size_t n = strlen(s), m = strlen(suffix);
  return n >= m && !strcmp(s + n - m, suffix);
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

void remove_stale_spool_folders(pappl_system_t* system, const char* parent) {
  DIR* dir = opendir(parent);
  if (!dir) return;
  const uid_t uid = geteuid();
  while (dirent* entry = readdir(dir)) {
    const pid_t pid = spool_folder_pid(entry->d_name);
    if (!pid) continue;
    const std::string path = std::string(parent) + "/" + entry->d_name;
    if (is_spool_folder(path.c_str())) continue;
    struct stat info;
    if (fstatat(dirfd(dir), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) || !S_ISDIR(info.st_mode) ||
        info.st_uid != uid)
      continue;
    // A process of another user answers EPERM: it runs, and its folder is not ours anyway. One
    // with this process's number is an earlier one's whose number came round again.
    if (pid != getpid() && (kill(pid, 0) == 0 || errno != ESRCH)) continue;
    // What it had accepted and not printed is taken first.
    take_accepted_jobs(system, path.c_str());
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
