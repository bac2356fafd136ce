#include "printer/server_run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>

#include "core/paths.h"
#include "printer/accepted_jobs.h"
#include "printer/administration.h"
#include "printer/framework_mends.h"
#include "printer/no_announcement.h"
#include "printer/printer_service.h"
#include "printer/raw_socket.h"
#include "printer/service_log.h"
#include "printer/spool_folder.h"

pthread_mutex_t running_system_lock = PTHREAD_MUTEX_INITIALIZER;
pappl_system_t* running_system = nullptr;
bool running_system_asked_to_stop = false;

namespace {

constexpr const char* kTempDir = "/tmp";

// Adds each option of the file's lines unless one of that name is there already.
int ReadConfigFile(const char* path, int num_options, cups_option_t** options) {
  FILE* f = fopen(path, "r");
  if (!f) return num_options;
  char line[8192];
  while (fgets(line, sizeof(line), f)) {
    if (!line[0] || line[0] == '#' || line[0] == '\n') continue;
    cups_option_t* parsed = nullptr;
    int n = cupsParseOptions(line, 0, &parsed);
    for (int i = 0; i < n; i++)
      if (!cupsGetOption(parsed[i].name, num_options, *options))
        num_options = cupsAddOption(parsed[i].name, parsed[i].value, num_options, options);
    cupsFreeOptions(n, parsed);
  }
  fclose(f);
  return num_options;
}

bool IsSearchable(const char* dir) { return dir && *dir && access(dir, X_OK) == 0; }

char state_path[1024];

// The framework logs its own failures.
void save_state_file(pappl_system_t* system, const char* path) { save_system_state(system, path); }

// The framework asks for a save after every job, and its state file lists every job it still
// holds, which 1.3.1 hardly ever drops while it runs; a save costs more than in proportion to
// that history and holds the queues' locks meanwhile, so writing it after each job makes each job
// cost more than the one before. The saver writes the same state on a thread of its own: at most
// once a second, once no change has come for a moment (or, while changes keep coming, two seconds
// after the first unsaved one), and once more at the end.
// The framework only asks on a pass of its run loop, which idles in poll for up to 30 s; a timer
// makes it pass every second, so a change is written at the latest about 3 s after it was made.
struct state_saver {
  using clock = std::chrono::steady_clock;
  static constexpr auto kMinInterval = std::chrono::seconds(1);
  static constexpr auto kQuiet = std::chrono::milliseconds(500);
  static constexpr auto kMaxDelay = std::chrono::seconds(2);
  static constexpr int kPassSeconds = 1;

  pappl_system_t* system;
  const char* path;
  std::mutex mutex;
  std::condition_variable wake;
  bool changed = false;
  bool stopping = false;
  clock::time_point first_change, last_change;  // of the changes not written yet
  std::thread thread;

  state_saver(pappl_system_t* s, const char* p) : system(s), path(p) {}

  void start() {
    papplSystemAddTimerCallback(system, 0, kPassSeconds, pass_cb, nullptr);
    thread = std::thread([this] { run(); });
  }

  // Its pass of the run loop is what checks for changes; it also bounds the history of queues
  // made since, rotates the log and reports the accept failures of the last second.
  static bool pass_cb(pappl_system_t* system, void* /*data*/) {
    bound_job_history(system);
    rotate_service_log(system);
    report_accept_failures(system);
    return true;
  }

  // The framework's save callback: only notes that the state changed.
  static bool save_cb(pappl_system_t* system, void* data) {
    papplLog(system, PAPPL_LOGLEVEL_DEBUG, "Saving state/config changes.");
    auto* saver = static_cast<state_saver*>(data);
    std::lock_guard<std::mutex> lock(saver->mutex);
    saver->last_change = clock::now();
    if (!saver->changed) {
      saver->changed = true;
      saver->first_change = saver->last_change;
      saver->wake.notify_one();
    }
    return true;
  }

  // After the system's run: ends the thread and writes what it had not written yet.
  void finish() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      stopping = true;
      wake.notify_one();
    }
    if (thread.joinable()) thread.join();
    bool unsaved;
    {
      std::lock_guard<std::mutex> lock(mutex);
      unsaved = changed;
      changed = false;
    }
    if (unsaved) save_state_file(system, path);
  }

  void run() {
    std::unique_lock<std::mutex> lock(mutex);
    clock::time_point last_write = clock::now() - kMinInterval;
    while (true) {
      wake.wait(lock, [&] { return changed || stopping; });
      while (!stopping) {
        const clock::time_point due =
            std::max(last_write + kMinInterval, std::min(last_change + kQuiet, first_change + kMaxDelay));
        if (clock::now() >= due) break;
        wake.wait_until(lock, due);
      }
      if (stopping) return;
      changed = false;
      lock.unlock();
      // No framework lock is held here, as when the framework's run loop saves.
      save_state_file(system, path);
      last_write = clock::now();
      lock.lock();
    }
  }
};

// Once the system is asked to stop, ends on a thread of its own what the asking thread must not
// wait for (queue locks that a job may hold): raw socket connections in progress make no job and
// held jobs waiting for a document are canceled; then the run loop is woken to see the end.
struct stopper {
  std::mutex mutex;
  std::condition_variable wake;
  bool asked = false;
  bool finished = false;
  std::thread thread;

  void start(pappl_system_t* system) {
    thread = std::thread([this, system] {
      std::unique_lock<std::mutex> lock(mutex);
      wake.wait(lock, [&] { return asked || finished; });
      if (!asked) return;
      lock.unlock();
      stop_loopback_raw_sockets();
      cancel_jobs_without_document(system);
      wake_printer_service();
    });
  }
  void ask() {
    std::lock_guard<std::mutex> lock(mutex);
    asked = true;
    wake.notify_one();
  }
  void finish() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      finished = true;
      wake.notify_one();
    }
    if (thread.joinable()) thread.join();
  }
};
stopper* current_stopper = nullptr;  // guarded by running_system_lock

// How long the end of a run waits for client and job threads still inside the framework.
constexpr auto kThreadsEndWait = std::chrono::milliseconds(500);

// Server runs in progress, for those who wait for their end.
std::mutex runs_mutex;
std::condition_variable runs_ended;
int runs_in_progress = 0;

}  // namespace

void stop_running_system_soon() {
  if (current_stopper) current_stopper->ask();
}

bool wait_for_server_runs(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(runs_mutex);
  return runs_ended.wait_for(lock, timeout, [] { return runs_in_progress == 0; });
}

void create_application_support_folder(const char* home) {
  char dir[1024];
  snprintf(dir, sizeof(dir), "%s/Library", home);
  core::makeOwnerOnlyFolderAt(AT_FDCWD, dir);
  snprintf(dir, sizeof(dir), "%s/Library/Application Support", home);
  core::makeOwnerOnlyFolderAt(AT_FDCWD, dir);
}

void server_state_path(char* buffer, size_t bufsize, const char* base_name, const char* home,
                       const char* snap_common, const char* xdg_config_home) {
  if (snap_common && IsSearchable(snap_common))
    snprintf(buffer, bufsize, "%s/%s.state", snap_common, base_name);
  else if (xdg_config_home && IsSearchable(xdg_config_home))
    snprintf(buffer, bufsize, "%s/%s.state", xdg_config_home, base_name);
  else if (!xdg_config_home && home && *home)
    snprintf(buffer, bufsize, "%s/Library/Application Support/%s.state", home, base_name);
  else
    snprintf(buffer, bufsize, "%s/%s%d.state", kTempDir, base_name, static_cast<int>(getuid()));
}

namespace {
int run_server(const char* base_name, const char* version, const char* footer_html, int num_drivers,
               pappl_pr_driver_t* drivers, pappl_pr_autoadd_cb_t autoadd_cb, pappl_pr_driver_cb_t driver_cb,
               int num_options, cups_option_t* options, pappl_ml_system_cb_t system_cb, void* data);
}

int run_printer_server(const char* base_name, const char* version, const char* footer_html, int num_drivers,
                       pappl_pr_driver_t* drivers, pappl_pr_autoadd_cb_t autoadd_cb,
                       pappl_pr_driver_cb_t driver_cb, int num_options, cups_option_t* options,
                       pappl_ml_system_cb_t system_cb, void* data) {
  {
    std::lock_guard<std::mutex> lock(runs_mutex);
    runs_in_progress++;
  }
  const int status = run_server(base_name, version, footer_html, num_drivers, drivers, autoadd_cb, driver_cb,
                                num_options, options, system_cb, data);
  std::lock_guard<std::mutex> lock(runs_mutex);
  if (--runs_in_progress == 0) runs_ended.notify_all();
  return status;
}

namespace {
int run_server(const char* base_name, const char* version, const char* footer_html, int num_drivers,
               pappl_pr_driver_t* drivers, pappl_pr_autoadd_cb_t autoadd_cb, pappl_pr_driver_cb_t driver_cb,
               int num_options, cups_option_t* options, pappl_ml_system_cb_t system_cb, void* data) {
  const char* home = getenv("HOME");
  const char* snap_common = getenv("SNAP_COMMON");
  const char* xdg_config_home = getenv("XDG_CONFIG_HOME");

  // Options: given ones first, then the user's file, then the system's; the first of a name wins.
  cups_option_t* all = nullptr;
  int num_all = 0;
  for (int i = 0; i < num_options; i++) num_all = cupsAddOption(options[i].name, options[i].value, num_all, &all);
  char path[1024];
  if (xdg_config_home) {
    snprintf(path, 1023, "%s/%s.conf", xdg_config_home, base_name);
    num_all = ReadConfigFile(path, num_all, &all);
  } else if (home) {
    snprintf(path, 1023, "%s/Library/Application Support/%s.conf", home, base_name);
    num_all = ReadConfigFile(path, num_all, &all);
  }
  if (snap_common)
    snprintf(path, 1023, "%s/%s.conf", snap_common, base_name);
  else
    snprintf(path, 1023, "/Library/Application Support/%s.conf", base_name);
  num_all = ReadConfigFile(path, num_all, &all);

  pappl_system_t* system = system_cb ? system_cb(num_all, all, data) : nullptr;
  cupsFreeOptions(num_all, all);
  if (!system) {
    fprintf(stderr, "%s: Failed to create a system.\n", base_name);
    return 1;
  }

  if (version && papplSystemGetVersions(system, 0, nullptr) == 0) {
    pappl_version_t v{};
    papplCopyString(v.name, base_name, sizeof(v.name));
    papplCopyString(v.sversion, version, sizeof(v.sversion));
    sscanf(version, "%hu.%hu.%hu.%hu", &v.version[0], &v.version[1], &v.version[2], &v.version[3]);
    papplSystemSetVersions(system, 1, &v);
  }
  if (footer_html && !papplSystemGetFooterHTML(system)) papplSystemSetFooterHTML(system, footer_html);
  // The framework offers no way to ask whether a driver list is set; the system callbacks given
  // here always set one, so the list is left as they made it.
  (void)num_drivers;
  (void)drivers;
  (void)autoadd_cb;
  (void)driver_cb;

  char socket_path[1024];
  snprintf(socket_path, sizeof(socket_path), "%s/%s%d.sock", kTempDir, base_name, static_cast<int>(getuid()));
  add_owner_socket_listener(system, socket_path);

  // The superuser follows the same per-user rules: nothing is made at the root of the file system.
  server_state_path(state_path, sizeof(state_path), base_name, home, snap_common, xdg_config_home);
  if (!snap_common && !xdg_config_home && home && *home) create_application_support_folder(home);
  state_saver saver(system, state_path);
  papplSystemSetSaveCallback(system, state_saver::save_cb, &saver);
  papplSystemLoadState(system, state_path);
  delete_queues_writing_elsewhere(system);
  withdraw_announcements(system);
  // What a dead run had accepted is made jobs again once the system runs (a job started before
  // would wait for the next one), off the run loop, which holds the system's lock in its timers.
  // The timer stays (1.3.1 never frees one that asks to be removed) and starts the thread once, at
  // the first pass.
  std::thread resubmitter;
  constexpr int kDay = 86400;
  papplSystemAddTimerCallback(
      system, time(nullptr), kDay,
      [](pappl_system_t* running, void* thread) {
        auto* t = static_cast<std::thread*>(thread);
        if (!t->joinable()) *t = std::thread(resubmit_accepted_jobs, running);
        return true;
      },
      &resubmitter);

  start_taking_jobs();
  stopper stop;
  stop.start(system);
  pthread_mutex_lock(&running_system_lock);
  running_system = system;
  running_system_asked_to_stop = false;
  current_stopper = &stop;
  pthread_mutex_unlock(&running_system_lock);

  check_framework_mends(system);
  bound_job_history(system);
  // No status menu on this platform: PAPPL_NO_STATUS_UI has nothing to switch off.
  saver.start();
  start_loopback_raw_sockets(system);
  papplSystemRun(system);
  if (resubmitter.joinable()) resubmitter.join();
  pthread_mutex_lock(&running_system_lock);
  running_system = nullptr;
  current_stopper = nullptr;
  pthread_mutex_unlock(&running_system_lock);
  stop.finish();
  stop_loopback_raw_sockets();
  saver.finish();
  // The framework leaves its client threads serving the connections clients keep open, and a job
  // thread may still be leaving; the system is deleted only once none of them can use it.
  if (end_framework_threads(kThreadsEndWait)) papplSystemDelete(system);
  remove_spool_folder();
  return 0;
}
}  // namespace
