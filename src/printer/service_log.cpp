#include "printer/service_log.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

namespace {

constexpr int kLogFlags = O_CREAT | O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC;

struct log_state {
  std::mutex mutex;
  std::string path;     // the log file; "" while the log is not a file of ours to rotate
  int fd = -1;          // the framework's descriptor of it, which a new file takes with dup2
  bool stuck = false;   // the last reopen failed (said once)
};

// Never destroyed: framework threads may still log while the process exits.
log_state& state() {
  static log_state* s = new log_state;
  return *s;
}

std::set<int> open_descriptors() {
  std::set<int> fds;
  if (DIR* dir = opendir("/proc/self/fd")) {
    // The listing's own descriptor is not one of those it looks for.
    const int own = dirfd(dir);
    while (dirent* e = readdir(dir))
      if (e->d_name[0] != '.' && atoi(e->d_name) != own) fds.insert(atoi(e->d_name));
    closedir(dir);
  }
  return fds;
}

// The descriptor the framework has just opened on `path`: one that is new and names that file.
int descriptor_opened_on(const char* path, const std::set<int>& before) {
  struct stat file;
  if (stat(path, &file)) return -1;
  for (int fd : open_descriptors()) {
    struct stat st;
    if (fd > 2 && !before.count(fd) && !fstat(fd, &st) && st.st_dev == file.st_dev && st.st_ino == file.st_ino)
      return fd;
  }
  return -1;
}

// Puts `fresh` in the place of the framework's descriptor; false (and said once) when it failed.
void take_new_file(pappl_system_t* system, log_state& s, int fresh, const char* failed_step) {
  if (fresh >= 0 && dup2(fresh, s.fd) >= 0) {
    close(fresh);
    s.stuck = false;
    return;
  }
  const int error = errno;
  if (fresh >= 0) close(fresh);
  if (s.stuck) return;
  s.stuck = true;
  papplLog(system, PAPPL_LOGLEVEL_ERROR, "Unable to %s the log file '%s': %s; the log goes on in the same file.",
           failed_step, s.path.c_str(), strerror(error));
}

}  // namespace

const char* service_log_file() {
  const char* file = getenv("INKORA_LOG_FILE");
  return file ? file : "-";
}

void keep_standard_descriptors_open() {
  for (int fd = 0; fd <= 2; fd++) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    const int null_fd = open("/dev/null", O_RDWR);
    if (null_fd >= 0 && null_fd != fd) {
      dup2(null_fd, fd);
      close(null_fd);
    }
  }
}

void open_service_log(pappl_system_t* system, void (*framework_open)(pappl_system_t*)) {
  log_state& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  // The framework starts each system with its rotation on; ours turns it off at the first open.
  if (papplSystemGetMaxLogSize(system) != 0) {
    // Its rotation re-enters the framework's log lock on a log it cannot move (standard error),
    // and when a reopen fails it falls back to descriptor 2, which a later reopen closes.
    papplSystemSetMaxLogSize(system, 0);
    const char* file = service_log_file();
    const bool is_file = strcmp(file, "-") && strcmp(file, "syslog");
    const std::set<int> before = is_file ? open_descriptors() : std::set<int>();
    if (framework_open) framework_open(system);
    s.fd = is_file ? descriptor_opened_on(file, before) : -1;
    s.path = s.fd >= 0 ? file : "";
    s.stuck = false;
    return;
  }
  // Asked to reopen (SIGHUP): the same file, taken anew.
  if (s.fd < 0) return;
  take_new_file(system, s, open(s.path.c_str(), kLogFlags, 0600), "reopen");
}

void rotate_service_log(pappl_system_t* system) {
  log_state& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  struct stat st;
  if (s.fd < 0 || fstat(s.fd, &st) || st.st_size < kMaxLogSize) return;
  // The new file is made first: when that fails, nothing has moved and the log goes on in place.
  std::string fresh_path = s.path + ".XXXXXX";
  const int fresh = mkostemp(fresh_path.data(), O_APPEND | O_CLOEXEC);
  if (fresh < 0) {
    take_new_file(system, s, -1, "rotate");
    return;
  }
  const std::string backup = s.path + ".O";
  if (rename(s.path.c_str(), backup.c_str()) || rename(fresh_path.c_str(), s.path.c_str())) {
    const int error = errno;
    unlink(fresh_path.c_str());
    close(fresh);
    errno = error;
    take_new_file(system, s, -1, "rotate");
    return;
  }
  take_new_file(system, s, fresh, "rotate");
}
