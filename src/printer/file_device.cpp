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

#include "core/write_all.h"
#include "printer/printed_file_name.h"

// Exported by the framework (1.3.1) without a header: its network and USB default schemes.
extern "C" void _papplDeviceAddNetworkSchemes(void);
extern "C" void _papplDeviceAddUSBScheme(void);

void register_file_device(void) {
  static std::once_flag once;
  std::call_once(once, [] {
    papplDeviceAddScheme2("file", PAPPL_DEVTYPE_FILE, nullptr, file_device_open_cb, file_device_close_cb, nullptr,
                          file_device_write_cb, nullptr, nullptr, nullptr);
    _papplDeviceAddNetworkSchemes();
    _papplDeviceAddUSBScheme();
  });
}

bool file_device_open_cb(pappl_device_t* device, const char* device_uri, const char* name) {
  auto* data = static_cast<file_device_data*>(calloc(1, sizeof(file_device_data)));
  if (!data) {
    papplDeviceError(device, "Unable to allocate memory for file: %s", strerror(errno));
    return false;
  }
  data->fd = -1;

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

  struct stat info;
  const bool found = stat(target, &info) == 0;
  if (found && S_ISDIR(info.st_mode)) {
    char base[1024];
    papplCopyString(base, name ? name : "", sizeof(base));
    char printed[256];
    if (printed_file_name_for_open(name, printed, sizeof(printed))) papplCopyString(base, printed, sizeof(base));

    const size_t ext_len = strlen(ext), base_len = strlen(base);
    if (base_len > ext_len + 1 && base[base_len - ext_len - 1] == '.' &&
        !strcasecmp(base + base_len - ext_len, ext))
      base[base_len - ext_len - 1] = '\0';

    char path[1024];
    snprintf(path, sizeof(path), "%s/%s.%s.tmp", target, base, ext);
    for (char* p = path + strlen(target) + 1; *p; p++) {
      const unsigned char c = static_cast<unsigned char>(*p);
      if (c < 0x20 || c == 0x7F || c == '/') *p = '_';
    }

    data->fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (data->fd < 0) {
      papplDeviceError(device, "Unable to create '%s': %s", path, strerror(errno));
      free(data);
      return false;
    }
    papplCopyString(data->path, path, sizeof(data->path));
    // The error callback data is not readable through the framework's API; it is the system of
    // the job start on this thread, which the event callback recorded.
    // The framework's log formatter has no "%.*s": the final path is cut here.
    if (pappl_system_t* system = job_start_system()) {
      char shown[1024];
      snprintf(shown, sizeof(shown), "%.*s", static_cast<int>(strlen(path) - 4), path);
      papplLog(system, PAPPL_LOGLEVEL_INFO, "Saving print job to \"%s\".", shown);
    }
    papplDeviceSetData(device, data);
    return true;
  }

  if (!found || S_ISREG(info.st_mode)) {
    data->fd = open(target, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  } else if (S_ISCHR(info.st_mode)) {
    data->fd = open(target, O_WRONLY | O_EXCL | O_CLOEXEC);
  } else {
    errno = EINVAL;
  }
  if (data->fd < 0) {
    papplDeviceError(device, "Unable to open '%s': %s", target, strerror(errno));
    free(data);
    return false;
  }
  papplDeviceSetData(device, data);
  return true;
}

void file_device_close_cb(pappl_device_t* device) {
  auto* data = static_cast<file_device_data*>(papplDeviceGetData(device));
  if (!data) return;
  papplDeviceSetData(device, nullptr);
  if (data->fd >= 0) {
    close(data->fd);
    if (data->path[0]) {
      char final_path[1024];
      papplCopyString(final_path, data->path, sizeof(final_path));
      final_path[strlen(final_path) - 4] = '\0';
      rename(data->path, final_path);
    }
  }
  free(data);
}

ssize_t file_device_write_cb(pappl_device_t* device, const void* buffer, size_t bytes) {
  auto* data = static_cast<file_device_data*>(papplDeviceGetData(device));
  if (!data || data->fd < 0) return -1;
  return core::writeAll(data->fd, buffer, bytes) ? static_cast<ssize_t>(bytes) : -1;
}
