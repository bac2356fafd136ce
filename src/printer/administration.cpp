#include "printer/administration.h"

#include <pwd.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "printer/file_device.h"

namespace {

// The job's owner as the framework records it: the request's user, "guest" without one.
const char* requesting_user(pappl_client_t* client) {
  ipp_attribute_t* attr = ippFindAttribute(papplClientGetRequest(client), "requesting-user-name", IPP_TAG_NAME);
  const char* user = attr ? ippGetString(attr, 0, nullptr) : nullptr;
  return user ? user : "guest";
}

http_status_t refuse(pappl_client_t* client, ipp_op_t op, const char* why) {
  papplLogClient(client, PAPPL_LOGLEVEL_WARN, "%s refused over TCP: %s", ippOpString(op), why);
  return HTTP_STATUS_FORBIDDEN;
}

// "localhost" (in any letter case), "127.0.0.1" or "[::1]", then nothing or ":" and a port number.
bool is_loopback_host(std::string_view host) {
  // The name ends at the port's colon; an IPv6 literal at its closing bracket.
  size_t name_end = host.starts_with('[') ? host.find(']') : host.find(':');
  if (host.starts_with('[') && name_end != std::string_view::npos) name_end++;
  const std::string_view name = host.substr(0, name_end);
  const std::string_view port = name_end < host.size() ? host.substr(name_end + 1) : std::string_view();
  if (name_end < host.size() &&
      (host[name_end] != ':' || port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != port.npos))
    return false;
  return (name.size() == strlen("localhost") && !strncasecmp(name.data(), "localhost", name.size())) ||
         name == "127.0.0.1" || name == "[::1]";
}

// "user NAME (uid N)", or "uid N" for a number without a user.
std::string user_text(uid_t uid) {
  char buffer[4096];
  passwd entry;
  passwd* found = nullptr;
  const std::string number = "uid " + std::to_string(uid);
  if (getpwuid_r(uid, &entry, buffer, sizeof(buffer), &found) || !found) return number;
  return "user " + std::string(found->pw_name) + " (" + number + ")";
}

}  // namespace

bool request_names_loopback_host(pappl_client_t* client) {
  http_t* http = papplClientGetHTTP(client);
  // No web page reaches the local socket, and libcups names "localhost:0" there anyway.
  if (httpAddrFamily(httpGetAddress(http)) == AF_LOCAL) return true;
  const char* host = httpGetField(http, HTTP_FIELD_HOST);
  return host && is_loopback_host(host);
}

http_status_t administration_auth_cb(pappl_client_t* client, const char* /*group*/, gid_t /*groupid*/,
                                     void* /*data*/) {
  // 1.3.1 asks the same callback for its administrative checks and for its printer checks, with
  // the same (unset) groups, so the request's operation decides.
  const ipp_op_t op = papplClientGetOperation(client);
  switch (op) {
    case IPP_OP_PRINT_JOB:
    case IPP_OP_PRINT_URI:
    case IPP_OP_VALIDATE_JOB:
    case IPP_OP_CREATE_JOB:
    case IPP_OP_GET_JOBS:
    case IPP_OP_GET_JOB_ATTRIBUTES:
    case IPP_OP_GET_PRINTER_ATTRIBUTES:
      return HTTP_STATUS_CONTINUE;

    case IPP_OP_CANCEL_JOB:
    case IPP_OP_CLOSE_JOB:
    case IPP_OP_HOLD_JOB:
    case IPP_OP_RELEASE_JOB:
    case IPP_OP_SEND_DOCUMENT:
    case IPP_OP_SEND_URI: {
      // The framework has looked the job up already; without one it answers by itself.
      pappl_job_t* job = papplClientGetJob(client);
      const char* owner = job ? papplJobGetUsername(job) : nullptr;
      if (!job || (owner && !strcmp(owner, requesting_user(client)))) return HTTP_STATUS_CONTINUE;
      return refuse(client, op, "not the job's owner.");
    }

    case IPP_OP_CREATE_PRINTER_SUBSCRIPTIONS:
    case IPP_OP_CREATE_JOB_SUBSCRIPTIONS:
    case IPP_OP_GET_SUBSCRIPTION_ATTRIBUTES:
    case IPP_OP_GET_SUBSCRIPTIONS:
    case IPP_OP_RENEW_SUBSCRIPTION:
    case IPP_OP_CANCEL_SUBSCRIPTION:
    case IPP_OP_GET_NOTIFICATIONS:
      // A queue's events are open to its printing clients; the system's are the administrator's.
      if (papplClientGetPrinter(client)) return HTTP_STATUS_CONTINUE;
      return refuse(client, op, "administration is taken on the local socket only.");

    default:
      return refuse(client, op, "administration is taken on the local socket only.");
  }
}

bool is_queue_device_uri(const char* uri) {
  char scheme[32], userpass[32], host[256], resource[1024];
  int port = 0;
  if (!uri || httpSeparateURI(HTTP_URI_CODING_MOST, uri, scheme, sizeof(scheme), userpass, sizeof(userpass), host,
                              sizeof(host), &port, resource, sizeof(resource)) < HTTP_URI_STATUS_OK)
    return false;
  constexpr std::string_view kQuery = "?ext=pdf";
  const std::string_view path(resource);
  return !strcmp(scheme, "file") && !userpass[0] && !host[0] && path.ends_with(kQuery) &&
         file_device_is_queue_folder(std::string(path.substr(0, path.size() - kQuery.size())).c_str());
}

const char* refused_queue_device(pappl_client_t* client) {
  ipp_t* request = papplClientGetRequest(client);
  if (ippGetOperation(request) != IPP_OP_CREATE_PRINTER) return nullptr;
  ipp_attribute_t* attr = ippFindAttribute(request, "smi55357-device-uri", IPP_TAG_URI);
  // Without one the framework answers by itself.
  if (!attr || is_queue_device_uri(ippGetString(attr, 0, nullptr))) return nullptr;
  return "This device URI is not supported: a queue writes PDF files directly inside a queue folder only "
         "(file://FOLDER?ext=pdf, FOLDER being one of the two queue folders).";
}

void delete_queues_writing_elsewhere(pappl_system_t* system) {
  std::vector<pappl_printer_t*> found;
  papplSystemIteratePrinters(
      system,
      [](pappl_printer_t* printer, void* data) {
        if (!is_queue_device_uri(papplPrinterGetDeviceURI(printer)))
          static_cast<std::vector<pappl_printer_t*>*>(data)->push_back(printer);
      },
      &found);
  for (pappl_printer_t* printer : found) {
    papplLog(system, PAPPL_LOGLEVEL_ERROR,
             "Deleted printer '%s' of an earlier run: its device URI '%s' writes elsewhere than PDF files directly "
             "inside a queue folder.",
             papplPrinterGetName(printer), papplPrinterGetDeviceURI(printer));
    papplPrinterDelete(printer);
  }
}

bool add_owner_socket_listener(pappl_system_t* system, const char* path) {
  char folder[1024];
  if (snprintf(folder, sizeof(folder), "%s.XXXXXX", path) >= static_cast<int>(sizeof(folder))) return false;
  // mkdtemp makes the folder mode 0700: its socket is nobody else's to reach while it is 0777.
  if (!mkdtemp(folder)) {
    papplLog(system, PAPPL_LOGLEVEL_ERROR, "Unable to create a folder for the local socket: %s", strerror(errno));
    return false;
  }
  // Less the umask, which may have taken the owner's own bits.
  (void)chmod(folder, 0700);
  char inside[sizeof(folder) + 8];
  snprintf(inside, sizeof(inside), "%s/socket", folder);
  bool ok = papplSystemAddListeners(system, inside);
  if (ok) {
    if (chmod(inside, 0600) || rename(inside, path)) {
      const int error = errno;
      struct stat taken;
      if (lstat(path, &taken) == 0 && taken.st_uid != geteuid()) {
        // The user's own tools would talk to whatever another user left there.
        const std::string owner = user_text(taken.st_uid);
        papplLog(system, PAPPL_LOGLEVEL_ERROR, "Unable to put the local socket in place at '%s': it belongs to %s.",
                 path, owner.c_str());
      } else {
        papplLog(system, PAPPL_LOGLEVEL_ERROR, "Unable to put the local socket in place at '%s': %s", path,
                 strerror(error));
      }
      // Unreachable once its name is gone.
      unlink(inside);
      ok = false;
    } else {
      papplLog(system, PAPPL_LOGLEVEL_INFO, "Local socket '%s' is reachable by its owner only.", path);
    }
  }
  rmdir(folder);
  return ok;
}
