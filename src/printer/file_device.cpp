#include "printer/file_device.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "core/paths.h"
#include "core/unique_fd.h"
#include "core/utf8.h"
#include "core/write_all.h"
#include "printer/accepted_jobs.h"
#include "printer/printed_file_name.h"

// Exported by the framework (1.3.1) without a header: its network and USB default schemes.
extern "C" void _papplDeviceAddNetworkSchemes(void);
extern "C" void _papplDeviceAddUSBScheme(void);

namespace {

struct allowed_folders {
  std::mutex mutex;
  std::vector<std::string> paths;
};

// Never destroyed: framework threads may still open devices while the process exits.
allowed_folders& allowed() {
  static allowed_folders* folders = new allowed_folders;
  return *folders;
}

bool is_allowed_folder(const char* path) {
  allowed_folders& a = allowed();
  std::lock_guard<std::mutex> lock(a.mutex);
  for (const std::string& folder : a.paths)
    if (folder == path) return true;
  return false;
}

// The queue folder, opened without following a link in its place, inside the base folder as it is
// reached now (it may be a link, and one may be turned elsewhere): that must be the user's and
// writable by nobody else, or others could put or replace what is printed. A folder that has
// vanished is made again, one level, as at start; anything else in its place is refused.
int open_queue_folder(pappl_device_t* device, const char* folder) {
  const char* slash = strrchr(folder, '/');
  const std::string base = slash && slash != folder ? std::string(folder, slash - folder) : "/";
  const char* leaf = slash ? slash + 1 : folder;
  const core::UniqueFd base_fd(open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat info;
  if (!base_fd || fstat(base_fd.get(), &info)) {
    // Without its base folder the queue folder is neither there nor made: one level only is made.
    papplDeviceError(device, "Unable to create '%s': %s", folder, strerror(errno));
    return -1;
  }
  if (info.st_uid != geteuid() || (info.st_mode & 022)) {
    papplDeviceError(device, "Unable to use the output folder '%s': it must be this user's and writable by nobody else.",
                     base.c_str());
    return -1;
  }
  const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  int fd = openat(base_fd.get(), leaf, flags);
  if (fd < 0 && errno == ENOENT) {
    if (const int error = core::makeOwnerOnlyFolderAt(base_fd.get(), leaf); error == 0) {
      if (pappl_system_t* system = job_start_system())
        papplLog(system, PAPPL_LOGLEVEL_WARN, "Made the missing queue folder '%s' again.", folder);
    } else if (error != EEXIST) {
      papplDeviceError(device, "Unable to create '%s': %s", folder, strerror(error));
      return -1;
    }
    fd = openat(base_fd.get(), leaf, flags);
  }
  if (fd < 0) {
    // A link in the folder's place counts as what it is: not a folder.
    const int error = errno == ELOOP ? ENOTDIR : errno;
    papplDeviceError(device, "Unable to open '%s': %s", folder, strerror(error));
  }
  return fd;
}

// Moves `from` to `to` in the folder unless `to` is taken; 0 or the error.
int move_without_replacing(int dir_fd, const char* from, const char* to) {
  if (renameat2(dir_fd, from, dir_fd, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system without that flag (NFS, say). Only this service writes into a queue folder, so
  // a name found free stays free for the move, which is still a rename for the folder watcher.
  struct stat existing;
  if (fstatat(dir_fd, to, &existing, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
  if (errno != ENOENT) return errno;
  return renameat(dir_fd, from, dir_fd, to) ? errno : 0;
}

// Moves the finished file `leaf` ("NAME.EXT.tmp") to "NAME.EXT", or, when that is taken, to the
// first free of "NAME-2.EXT", "NAME-3.EXT", ...: a printed file never replaces another. The name
// it took is left in `taken`; 0 or the error.
int move_to_final_name(int dir_fd, const char* leaf, char* taken, size_t size) {
  char final_leaf[1024];
  papplCopyString(final_leaf, leaf, sizeof(final_leaf));
  final_leaf[strlen(final_leaf) - 4] = '\0';
  papplCopyString(taken, final_leaf, size);
  int error = move_without_replacing(dir_fd, leaf, taken);
  const char* dot = strrchr(final_leaf, '.');
  const int stem = static_cast<int>(dot ? dot - final_leaf : strlen(final_leaf));
  const char* ext = dot ? dot : "";
  constexpr int kMostVariants = 10000;
  for (int n = 2; error == EEXIST && n <= kMostVariants; n++) {
    if (snprintf(taken, size, "%.*s-%d%s", stem, final_leaf, n, ext) >= static_cast<int>(size)) return ENAMETOOLONG;
    error = move_without_replacing(dir_fd, leaf, taken);
  }
  return error;
}

}  // namespace

void register_file_device(void) {
  static std::once_flag once;
  std::call_once(once, [] {
    papplDeviceAddScheme2("file", PAPPL_DEVTYPE_FILE, nullptr, file_device_open_cb, file_device_close_cb, nullptr,
                          file_device_write_cb, nullptr, nullptr, nullptr);
    _papplDeviceAddNetworkSchemes();
    _papplDeviceAddUSBScheme();
  });
}

bool file_device_is_queue_folder(const char* path) { return is_allowed_folder(path); }

void file_device_allow_folder(const char* path) {
  allowed_folders& a = allowed();
  std::lock_guard<std::mutex> lock(a.mutex);
  a.paths.emplace_back(path);
}

void replace_unsafe_name_bytes(char* name) {
  // Each ill-formed sequence becomes one byte, so the name never grows.
  std::string safe = core::validUtf8(name, "_");
  for (char& c : safe) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F || u == '/') c = '_';
  }
  memcpy(name, safe.c_str(), safe.size() + 1);
}

bool file_device_open_cb(pappl_device_t* device, const char* device_uri, const char* name) {
  auto* data = static_cast<file_device_data*>(calloc(1, sizeof(file_device_data)));
  if (!data) {
    papplDeviceError(device, "Unable to allocate memory for file: %s", strerror(errno));
    return false;
  }
  data->fd = -1;
  data->dir_fd = -1;

  char scheme[32], userpass[32], host[256], resource[256];
  int port = 0;
  http_uri_status_t status =
      httpSeparateURI(HTTP_URI_CODING_MOST, device_uri, scheme, sizeof(scheme), userpass, sizeof(userpass), host,
                      sizeof(host), &port, resource, sizeof(resource));
  // A resource that filled its buffer may have been cut, and a cut path could point outside
  // the queue folder: refuse it rather than write anywhere else.
  if (status < HTTP_URI_STATUS_OK || strlen(resource) > kMaxDeviceResource) {
    papplDeviceError(device, "Unable to open '%s': %s", device_uri, strerror(ENAMETOOLONG));
    free(data);
    return false;
  }

  const char* ext = "prn";
  if (char* query = strchr(resource, '?')) {
    *query++ = '\0';
    if (!strncmp(query, "ext=", 4) && !strchr(query, '/')) ext = query + 4;
  }
  const char* target = resource;

  // Any queue may ask for any path: only the queue folders are written, and only directly inside.
  if (!is_allowed_folder(target)) {
    papplDeviceError(device, "Unable to open '%s': %s", target, strerror(EPERM));
    free(data);
    return false;
  }
  data->dir_fd = open_queue_folder(device, target);
  if (data->dir_fd < 0) {
    free(data);
    return false;
  }

  char base[1024];
  papplCopyString(base, name ? name : "", sizeof(base));
  char printed[256];
  if (printed_file_name_for_open(name, printed, sizeof(printed))) {
    papplCopyString(base, printed, sizeof(base));
    data->job = job_start_job();
  }
  data->system = job_start_system();

  const size_t ext_len = strlen(ext), base_len = strlen(base);
  if (base_len > ext_len + 1 && base[base_len - ext_len - 1] == '.' && !strcasecmp(base + base_len - ext_len, ext))
    base[base_len - ext_len - 1] = '\0';

  char path[1024];
  snprintf(path, sizeof(path), "%s/%s.%s.tmp", target, base, ext);
  char* leaf = path + strlen(target) + 1;
  replace_unsafe_name_bytes(leaf);

  // The file is the user's alone; a link in its place is not followed.
  data->fd = openat(data->dir_fd, leaf, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (data->fd < 0) {
    papplDeviceError(device, "Unable to create '%s': %s", path, strerror(errno));
    close(data->dir_fd);
    free(data);
    return false;
  }
  // A leftover of the same name may have had other permissions.
  (void)fchmod(data->fd, 0600);
  papplCopyString(data->path, path, sizeof(data->path));
  // The error callback data is not readable through the framework's API; it is the system of
  // the job start on this thread, which the event callback recorded.
  // The framework's log formatter has no "%.*s": the final path is cut here.
  if (data->system) {
    char shown[1024];
    snprintf(shown, sizeof(shown), "%.*s", static_cast<int>(strlen(path) - 4), path);
    papplLog(data->system, PAPPL_LOGLEVEL_INFO, "Saving print job to \"%s\".", shown);
  }
  papplDeviceSetData(device, data);
  return true;
}

void file_device_close_cb(pappl_device_t* device) {
  // The job's document is gone by now: its note of acceptance goes before the file lands.
  forget_printed_document();
  auto* data = static_cast<file_device_data*>(papplDeviceGetData(device));
  if (!data) return;
  papplDeviceSetData(device, nullptr);
  if (data->fd >= 0) {
    close(data->fd);
    const char* leaf = strrchr(data->path, '/') + 1;
    // The device is closed at the end of the job, once its final state is recorded (1.3.1 reads
    // the state without a lock). Only a whole document of a completed job takes its final name.
    const bool complete = !data->failed && (!data->job || papplJobGetState(data->job) == IPP_JSTATE_COMPLETED);
    if (complete) {
      char taken[1024];
      const int error = move_to_final_name(data->dir_fd, leaf, taken, sizeof(taken));
      if (error && data->system) {
        papplLog(data->system, PAPPL_LOGLEVEL_ERROR, "Unable to give \"%s\" its final name: %s", data->path,
                 strerror(error));
      } else if (!error && data->system && strlen(taken) != strlen(leaf) - 4) {
        // The framework's log formatter has no "%.*s".
        char shown[2048];
        snprintf(shown, sizeof(shown), "%.*s%s", static_cast<int>(leaf - data->path), data->path, taken);
        papplLog(data->system, PAPPL_LOGLEVEL_INFO, "Saved as \"%s\": its name was taken.", shown);
      }
    } else if (unlinkat(data->dir_fd, leaf, 0) == 0 && data->system) {
      papplLog(data->system, PAPPL_LOGLEVEL_INFO, "Removed \"%s\": its job did not complete.", data->path);
    }
  }
  if (data->dir_fd >= 0) close(data->dir_fd);
  free(data);
}

ssize_t file_device_write_cb(pappl_device_t* device, const void* buffer, size_t bytes) {
  auto* data = static_cast<file_device_data*>(papplDeviceGetData(device));
  if (!data || data->fd < 0) return -1;
  if (core::writeAll(data->fd, buffer, bytes)) return static_cast<ssize_t>(bytes);
  const int error = errno;
  if (!data->failed) papplDeviceError(device, "Unable to write '%s': %s", data->path, strerror(error));
  data->failed = true;
  errno = error;
  return -1;
}
