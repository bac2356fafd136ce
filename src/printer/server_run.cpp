#include "printer/server_run.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "printer/framework_mends.h"
#include "printer/raw_socket.h"

pthread_mutex_t running_system_lock = PTHREAD_MUTEX_INITIALIZER;
pappl_system_t* running_system = nullptr;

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

// The framework asks for a save after every job, and its state file lists every job of the last
// 60 seconds: writing it each time makes each job cost more than the one before. The saver writes
// the same state at most once a second, on a thread of its own, and once more at the end.
class StateSaver {
 public:
  StateSaver(pappl_system_t* system, const char* path) : system_(system), path_(path) {}

  void Start() { thread_ = std::thread([this] { Run(); }); }

  // The framework's save callback: only notes that the state changed.
  static bool SaveCb(pappl_system_t* /*system*/, void* data) {
    auto* saver = static_cast<StateSaver*>(data);
    std::lock_guard<std::mutex> lock(saver->mutex_);
    saver->changed_ = true;
    saver->wake_.notify_one();
    return true;
  }

  // After the system's run: ends the thread and writes what it had not written yet.
  void Finish() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
      wake_.notify_one();
    }
    if (thread_.joinable()) thread_.join();
    bool unsaved;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      unsaved = changed_;
      changed_ = false;
    }
    if (unsaved) papplSystemSaveState(system_, path_);
  }

 private:
  static constexpr auto kMinInterval = std::chrono::seconds(1);

  void Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    auto last = std::chrono::steady_clock::now() - kMinInterval;
    while (true) {
      wake_.wait(lock, [&] { return changed_ || stopping_; });
      if (stopping_) return;
      wake_.wait_until(lock, last + kMinInterval, [&] { return stopping_; });
      if (stopping_) return;
      changed_ = false;
      lock.unlock();
      // No framework lock is held here, as when the framework's run loop saves.
      papplSystemSaveState(system_, path_);
      last = std::chrono::steady_clock::now();
      lock.lock();
    }
  }

  pappl_system_t* system_;
  const char* path_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool changed_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace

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

int run_printer_server(const char* base_name, const char* version, const char* footer_html, int num_drivers,
                       pappl_pr_driver_t* drivers, pappl_pr_autoadd_cb_t autoadd_cb,
                       pappl_pr_driver_cb_t driver_cb, int num_options, cups_option_t* options,
                       pappl_ml_system_cb_t system_cb, void* data) {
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
  papplSystemAddListeners(system, socket_path);

  // The superuser follows the same per-user rules: nothing is made at the root of the file system.
  server_state_path(state_path, sizeof(state_path), base_name, home, snap_common, xdg_config_home);
  if (!snap_common && !xdg_config_home && home && *home) {
    // "Library/Application Support" does not exist under a fresh home folder here.
    char dir[1024];
    snprintf(dir, sizeof(dir), "%s/Library", home);
    mkdir(dir, 0777);
    snprintf(dir, sizeof(dir), "%s/Library/Application Support", home);
    mkdir(dir, 0777);
  }
  StateSaver saver(system, state_path);
  papplSystemSetSaveCallback(system, StateSaver::SaveCb, &saver);
  papplSystemLoadState(system, state_path);

  pthread_mutex_lock(&running_system_lock);
  running_system = system;
  pthread_mutex_unlock(&running_system_lock);

  check_framework_mends(system);
  // No status menu on this platform: PAPPL_NO_STATUS_UI has nothing to switch off.
  saver.Start();
  start_loopback_raw_sockets(system);
  papplSystemRun(system);
  stop_loopback_raw_sockets();
  saver.Finish();

  pthread_mutex_lock(&running_system_lock);
  running_system = nullptr;
  pthread_mutex_unlock(&running_system_lock);
  papplSystemDelete(system);
  return 0;
}
