#include "printer/printer_service.h"

#include <limits.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <string>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/build_settings.h"
#include "core/output_folders.h"
#include "core/paths.h"
#include "printer/administration.h"
#include "printer/debris.h"
#include "printer/file_device.h"
#include "printer/no_announcement.h"
#include "printer/pdf_driver.h"
#include "printer/printed_file_name.h"
#include "printer/framework_mends.h"
#include "printer/server_run.h"
#include "printer/service_log.h"
#include "printer/spool_folder.h"

namespace {

constexpr int kPort = 8632;
constexpr const char* kDriverName = "pwg_common-300dpi-600dpi-srgb_8";
constexpr const char* kFooter = "Inkora Tavrin. Documents are saved to the output folder.";
char callback_data[] = "inkora";

char service_name_arg[] = "Inkora Tavrin";
char service_server_arg[] = "server";
char* service_argv[3];

pappl_pr_driver_t service_drivers[1] = {{kDriverName, "Inkora Tavrin", nullptr, nullptr}};

pappl_contact_t make_contact() {
  pappl_contact_t c{};
  papplCopyString(c.name, "Inkora", sizeof(c.name));
  papplCopyString(c.email, build_settings::kContactEmail, sizeof(c.email));
  return c;
}
const pappl_contact_t service_contact = make_contact();

pappl_loglevel_t log_level_from_env() {
  const char* v = getenv("INKORA_LOG_LEVEL");
  if (v && !strcmp(v, "debug")) return PAPPL_LOGLEVEL_DEBUG;
  if (v && !strcmp(v, "info")) return PAPPL_LOGLEVEL_INFO;
  if (v && !strcmp(v, "error")) return PAPPL_LOGLEVEL_ERROR;
  return PAPPL_LOGLEVEL_WARN;
}

// Whether this machine has an IPv6 loopback address at all; without one, the IPv6 listener is
// not needed (nothing else can listen there either).
bool has_ipv6_loopback() {
  int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  const int error = errno;
  close(fd);
  return bound || (error != EADDRNOTAVAIL && error != EAFNOSUPPORT);
}

// Both loopback addresses, or none: a second system beside a running one would otherwise take
// the address the first one left free (1.3.1's "localhost" listens on IPv6 only when IPv4 fails).
bool add_loopback_listeners(pappl_system_t* system) {
  if (!papplSystemAddListeners(system, "127.0.0.1")) return false;
  return !has_ipv6_loopback() || papplSystemAddListeners(system, "[::1]");
}

// The base folder resolved into `resolved` (1024 bytes at least), made first (one level) when it
// does not resolve; false with the reason logged. `home`, when given, is the HOME whose
// Library/Application Support the default base folder lies in.
bool make_base_folder(pappl_system_t* system, const char* base, const char* home, char* resolved, bool* made) {
  // Without its parents the one-level creation of the default base folder would always fail.
  if (home) create_application_support_folder(home);
  if (realpath(base, resolved)) return true;
  // The documents are the user's alone; a base folder that exists keeps the mode it has.
  if (const int error = core::makeOwnerOnlyFolderAt(AT_FDCWD, base); error == 0) {
    *made = true;
  } else if ((errno = error) != EEXIST) {
    papplLog(system, PAPPL_LOGLEVEL_ERROR, "Cannot create output directory '%s': %s", base, strerror(errno));
    return false;
  }
  if (!realpath(base, resolved)) papplCopyString(resolved, base, 1024);
  return true;
}

}  // namespace

int printer_service_main(void) {
  keep_standard_descriptors_open();
  service_argv[0] = service_name_arg;
  service_argv[1] = service_server_arg;
  service_argv[2] = nullptr;
  // The application name is the base name of the first argument, which has no folder part.
  return run_printer_server(service_argv[0], "1.0", kFooter, 1, service_drivers, nullptr, pdf_driver_cb, 0,
                            nullptr, printer_system_cb, callback_data);
}

bool printer_service_shutdown(void) {
  pthread_mutex_lock(&running_system_lock);
  const bool running = running_system != nullptr;
  if (running && !running_system_asked_to_stop) {
    running_system_asked_to_stop = true;
    stop_taking_jobs();
    papplSystemShutdown(running_system);
    // Said at once: a process that ends right after asking never sees the run loop's own line.
    papplLog(running_system, PAPPL_LOGLEVEL_INFO, "Shutdown requested.");
    stop_running_system_soon();
    wake_printer_service();
  }
  pthread_mutex_unlock(&running_system_lock);
  return running;
}

bool printer_service_wait_ended(int timeout_ms) {
  return wait_for_server_runs(std::chrono::milliseconds(timeout_ms));
}

void wake_printer_service(void) {
  // The run loop idles in poll on its listeners; a connection makes it pass now.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(kPort);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  close(fd);
}

pappl_system_t* printer_system_cb(int /*num_options*/, cups_option_t* /*options*/, void* /*data*/) {
  pappl_contact_t contact = service_contact;

  const char* log_file = service_log_file();
  pappl_loglevel_t log_level = log_level_from_env();

  // Ours comes first so that the framework makes no "file" scheme of its own.
  register_file_device();

  // The base folder by the rule the desktop side shares: INKORA_OUTPUT_DIR, else the folder under
  // HOME, else the relative "InkoraPrint". The form under HOME is cut to 1,023 bytes.
  std::string base_dir = core::OutputBaseDirectory();
  const char* home = getenv("HOME");
  const bool under_home = home && *home && base_dir == core::defaultOutputBaseDirectory();
  if (under_home && base_dir.size() > 1023) base_dir.resize(1023);
  const char* base = base_dir.c_str();
  char resolved[PATH_MAX > 1024 ? PATH_MAX : 1024];
  bool base_made = false;

  // The spool folder is made before the system, which takes it. Without a runtime folder of the
  // user's alone it goes inside the base folder, which is then made first; until the system
  // exists, the framework's log is standard error.
  const std::string runtime = runtime_spool_parent();
  if (runtime.empty() && !make_base_folder(nullptr, base, under_home ? home : nullptr, resolved, &base_made))
    return nullptr;
  const char* spool_parent = runtime.empty() ? resolved : runtime.c_str();
  // A run that does not start leaves nothing it made.
  auto undo = [&](pappl_system_t* made) {
    if (made) papplSystemDelete(made);
    remove_spool_folder();
    if (base_made) rmdir(resolved);
  };
  const bool parent_is_owners = !runtime.empty() || is_owners_folder(spool_parent);
  if (!parent_is_owners || !make_spool_folder(spool_parent)) {
    papplLog(nullptr, PAPPL_LOGLEVEL_ERROR, "Unable to make a spool folder only this user can reach in '%s': %s",
             spool_parent, strerror(errno));
    undo(nullptr);
    return nullptr;
  }

  // Raw socket printing is served on the loopback addresses by the server run, not by the
  // framework, which would listen on every network interface.
  pappl_system_t* system =
      papplSystemCreate(PAPPL_SOPTIONS_MULTI_QUEUE, "Sign Myself (Inkora)", kPort, "_print,_universal",
                        spool_folder_path(), log_file, log_level, nullptr, false);
  if (!system) {
    undo(nullptr);
    return nullptr;
  }

  if (!add_loopback_listeners(system)) {
    papplLog(system, PAPPL_LOGLEVEL_ERROR, "Failed to add TCP listeners on port %d.", kPort);
    undo(system);
    return nullptr;
  }
  papplSystemSetPrinterDrivers(system, 1, service_drivers, nullptr, unannounced_queue_cb, pdf_driver_cb,
                               callback_data);
  papplSystemSetContact(system, &contact);
  // No DNS-SD name: nothing is announced (the server run withdraws the one the system was made with).
  papplSystemSetEventCallback(system, printed_file_event_cb, nullptr);
  papplSystemSetAuthCallback(system, nullptr, administration_auth_cb, nullptr);

  if (!runtime.empty() && !make_base_folder(system, base, under_home ? home : nullptr, resolved, &base_made)) {
    undo(system);
    return nullptr;
  }
  // This is the one system of the user (its listeners are taken): what killed ones left goes.
  remove_stale_spool_folders(system, spool_parent);
  // The queues use at most 1,023 bytes of the resolved path.
  resolved[1023] = '\0';

  for (const core::OutputQueue& queue : core::kOutputQueues)
    add_output_queue(system, queue.name, resolved, queue.folderName);
  return system;
}

void add_output_queue(pappl_system_t* system, const char* name, const char* base, const char* folder) {
  char path[1024];
  snprintf(path, sizeof(path), "%s/%s", base, folder);
  if (const int error = core::makeOwnerOnlyFolderAt(AT_FDCWD, path); error && error != EEXIST) {
    papplLog(system, PAPPL_LOGLEVEL_ERROR, "Cannot create sub-directory '%s': %s", path, strerror(error));
    return;
  }

  // The device takes at most kMaxDeviceResource bytes of path and query; a longer path could
  // only be cut, and a cut path may name a place outside the queue folder.
  if (strlen(path) + strlen("?ext=pdf") > kMaxDeviceResource) {
    papplLog(system, PAPPL_LOGLEVEL_ERROR, "Queue folder path '%s' is too long for the file device.", path);
    papplLog(system, PAPPL_LOGLEVEL_ERROR, "Failed to create printer '%s'.", name);
    return;
  }

  file_device_allow_folder(path);
  remove_unfinished_print_files(system, path);

  char uri[1024];
  httpAssembleURIf(HTTP_URI_CODING_MOST, uri, sizeof(uri), "file", nullptr, nullptr, 0, "%s?ext=pdf", path);

  pappl_printer_t* printer = papplPrinterCreate(system, 0, name, kDriverName, "MFG:Inkora;MDL:Tavrin;", uri);
  if (printer) {
    // The framework keeps a queue whose driver record failed its check, with an empty record
    // on which the first job would crash; such a queue is not kept.
    pappl_pr_driver_data_t data;
    papplPrinterGetDriverData(printer, &data);
    if (!data.make_and_model[0] || !data.format) {
      papplPrinterDelete(printer);
      printer = nullptr;
    }
  }
  if (!printer) {
    papplLog(system, PAPPL_LOGLEVEL_ERROR, "Failed to create printer '%s'.", name);
    return;
  }
  // No DNS-SD name (unannounced_queue_cb): nothing is announced.
  papplPrinterSetOrganization(printer, "Mervane");
}
