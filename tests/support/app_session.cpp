/*
 * Starts the application under dbus-run-session and xvfb-run in a process group of its own, with a
 * fresh temporary root that holds HOME, the output folder, an optional copy of the bundle and the
 * captured session output. The wrapper shell prints a marker line with the display, X authority,
 * bus address and its own process id, then execs the application. waitForDisplay parses that line,
 * and runInDisplay, appPid and waitForAppExit depend on it. The configuration calls only matter
 * before start(); stop() ends the whole group, and the destructor calls it before removing the
 * root.
 */
#include "support/app_session.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;

namespace {

// Written by the wrapper shell inside xvfb-run, so tests can reach the display.
constexpr const char* kDisplayMarker = "INKORA_TEST_DISPLAY=";

// mkdtemp fills in the trailing XXXXXX in place and creates the folder, so the returned path is
// the unique name and every session gets a root of its own.
fs::path makeTempRoot() {
  std::string pattern = (fs::temp_directory_path() / "inkora-e2e-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

// Signal 0 sent to the negative id tests whether any member of the group still exists; EPERM means
// a member exists but may not be signalled, so it counts as alive.
bool groupAlive(pid_t group) { return kill(-group, 0) == 0 || errno == EPERM; }

}  // namespace

// Members are initialised in declaration order and root_ comes first, so home_ and output_ can be
// built from it; only home_ is created here.
AppSession::AppSession() : root_(makeTempRoot()), home_(root_ / "home"), output_(root_ / "output") {
  fs::create_directories(home_);
}

// stop() does nothing when the session never started; removal errors are ignored so the destructor
// cannot throw.
AppSession::~AppSession() {
  stop();
  std::error_code ignored;
  fs::remove_all(root_, ignored);
}

// An installed prefix takes precedence over the own bundle, which takes precedence over the build
// tree; executable() uses the same order, so binary and resources always come from one place.
fs::path AppSession::bundleDir() const {
  if (!prefix_.empty()) return prefix_ / "share" / "inkora-print";
  return ownBundle_ ? root_ / "share" / "inkora-print" : fs::path(INKORA_TEST_BUILD_BUNDLE);
}

fs::path AppSession::executable() const {
  if (!prefix_.empty()) return prefix_ / "bin" / "inkora-print";
  return ownBundle_ ? root_ / "bin" / "inkora-print" : fs::path(INKORA_TEST_APP);
}

fs::path AppSession::logPath() const { return home_ / "Library/Logs/InkoraPrint/inkora-print.log"; }

// The copy gets the same bin and share/inkora-print layout as an installed prefix, which
// bundleDir() and executable() then point at.
void AppSession::useOwnBundle() {
  fs::create_directories(root_ / "bin");
  fs::create_directories(root_ / "share");
  fs::copy_file(INKORA_TEST_APP, root_ / "bin" / "inkora-print", fs::copy_options::overwrite_existing);
  fs::copy(INKORA_TEST_BUILD_BUNDLE, root_ / "share" / "inkora-print", fs::copy_options::recursive);
  ownBundle_ = true;
}

// Throws unless useOwnBundle() ran, so a test cannot write into the build tree's shared bundle.
void AppSession::writeBundleFile(const std::string& relativePath, const std::string& content) {
  if (!ownBundle_) throw std::logic_error("writeBundleFile needs useOwnBundle() first");
  fs::path file = bundleDir() / relativePath;
  fs::create_directories(file.parent_path());
  WriteFile(file, content);
}

void AppSession::removeBundleFile(const std::string& relativePath) {
  if (!ownBundle_) throw std::logic_error("removeBundleFile needs useOwnBundle() first");
  fs::remove_all(bundleDir() / relativePath);
}

void AppSession::start(const std::vector<std::string>& args) {
  if (pid_ > 0) throw std::logic_error("already started");
  std::string exe = executable().string();
  std::string out = (root_ / "session.out").string();
  // The shell's own process becomes the application (exec), so $$ is its id.
  std::string wrapper;
  // With a window manager, openbox is started in the background, and the root window is polled up
  // to 200 times at 0.05 s (about 10 s) until it advertises _NET_SUPPORTING_WM_CHECK; only then
  // does the application start.
  if (windowManager_)
    wrapper = "openbox --sm-disable >/dev/null 2>&1 & i=0; "
              "while [ $i -lt 200 ] && ! xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; "
              "do sleep 0.05; i=$((i+1)); done; ";
  // The marker goes to stderr and so lands in session.out. "$0" is exe, the argument after the
  // script, and "$@" holds the test's arguments; because of exec, PID=$$ is the application's own
  // id.
  wrapper += std::string("echo \"") + kDisplayMarker +
             "$DISPLAY XAUTHORITY=$XAUTHORITY BUS=$DBUS_SESSION_BUS_ADDRESS PID=$$\" >&2; exec \"$0\" \"$@\"";
  // xvfb-run -a picks a free display number, which is why the display is only known from the
  // marker.
  std::vector<std::string> argv = {"dbus-run-session", "--", "xvfb-run", "-a", "-s", "-screen 0 1280x1024x24",
                                   "sh", "-c", wrapper, exe};
  argv.insert(argv.end(), args.begin(), args.end());

  // Orphans of the session (Xvfb, the web processes) become our children, so
  // stop() can reap them at once instead of waiting for init to.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  // The child gets its own group so that stop() can signal the whole tree. The desktop variables
  // are unset so that only the values xvfb-run and dbus-run-session set inside apply. env_ is
  // applied last, so it overrides the defaults above. 127 reports a failed execvp.
  if (pid == 0) {
    setpgid(0, 0);
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      dup2(fd, STDOUT_FILENO);
      dup2(fd, STDERR_FILENO);
      close(fd);
    }
    int null = open("/dev/null", O_RDONLY);
    if (null >= 0) dup2(null, STDIN_FILENO);
    setenv("HOME", home_.c_str(), 1);
    setenv("INKORA_OUTPUT_DIR", output_.c_str(), 1);
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    setenv("NO_AT_BRIDGE", "1", 1);  // no accessibility bus to start
    setenv("GTK_USE_PORTAL", "0", 1);
    for (const auto& [name, value] : env_) setenv(name.c_str(), value.c_str(), 1);
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    execvp(raw[0], raw.data());
    _exit(127);
  }
  setpgid(pid, pid);  // also from here, so the group exists before any kill
  pid_ = pid;
}

// display_ and appPid_ are cleared so that a later start() parses a fresh marker. SIGTERM is
// followed by polls every 20 ms for up to 5 s, then SIGKILL and up to 250 more polls of 20 ms.
void AppSession::stop() {
  if (pid_ <= 0) return;
  display_.clear();
  appPid_ = -1;
  auto reapAndCheck = [this] {
    // Reaps, without blocking, every exited child whose group is pid_, including orphans adopted
    // through the subreaper, so that zombies do not keep the group alive.
    while (waitpid(-pid_, nullptr, WNOHANG) > 0) {
    }
    return groupAlive(pid_);
  };
  kill(-pid_, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (reapAndCheck() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (reapAndCheck()) kill(-pid_, SIGKILL);
  for (int i = 0; i < 250 && reapAndCheck(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  pid_ = -1;
}

std::string AppSession::logText() const { return ReadTextFile(logPath()); }

std::string AppSession::stderrText() const { return ReadTextFile(root_ / "session.out"); }

// For example, "[12:03:45] [JS] ready" becomes "[JS] ready". Lines without that prefix are kept
// whole; empty lines, including the one after a final newline, are dropped.
std::vector<std::string> AppSession::logMessages() const {
  std::vector<std::string> messages;
  std::string text = logText();
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    // "[HH:MM:SS] " is 11 characters.
    if (line.size() >= 11 && line[0] == '[' && line[9] == ']' && line[10] == ' ') line = line.substr(11);
    if (!line.empty()) messages.push_back(line);
    start = end + 1;
  }
  return messages;
}

// Tests pass the log size taken before an action as `from`, so that only text written after it
// matches; the size check keeps find from starting past the end.
bool AppSession::waitForLog(const std::string& text, std::chrono::milliseconds timeout, size_t from) {
  return WaitFor([&] {
    std::string log = logText();
    return log.size() > from && log.find(text, from) != std::string::npos;
  }, static_cast<int>(timeout.count()), 50);
}

bool AppSession::waitForStderr(const std::string& text, std::chrono::milliseconds timeout) {
  return WaitFor([&] { return stderrText().find(text) != std::string::npos; }, static_cast<int>(timeout.count()), 50);
}

// The result is cached, so only the first call waits.
bool AppSession::waitForDisplay(std::chrono::milliseconds timeout) {
  if (!display_.empty()) return true;
  if (!waitForStderr(kDisplayMarker, timeout)) return false;
  std::string text = stderrText();
  size_t at = text.find(kDisplayMarker) + strlen(kDisplayMarker);
  size_t end = text.find('\n', at);
  std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
  // "DISPLAY XAUTHORITY=... BUS=... PID=...", each value without spaces.
  auto field = [&line](const char* key) {
    size_t from = line.find(key);
    if (from == std::string::npos) return std::string();
    from += strlen(key);
    return line.substr(from, line.find(' ', from) - from);
  };
  // For example, ":99 XAUTHORITY=/tmp/a BUS=unix:path=/tmp/b PID=4242" gives display_ ":99",
  // xauthority_ "/tmp/a", bus_ "unix:path=/tmp/b" and appPid_ 4242. The last field runs to the end
  // of the line, and a missing field yields an empty string.
  display_ = line.substr(0, line.find(' '));
  xauthority_ = field(" XAUTHORITY=");
  bus_ = field(" BUS=");
  std::string pid = field(" PID=");
  appPid_ = pid.empty() ? -1 : static_cast<pid_t>(std::atol(pid.c_str()));
  return !display_.empty();
}

// exitStatus stays -1 when the display never becomes known or the command ends by a signal.
std::string AppSession::runInDisplay(const std::string& command, int* exitStatus) {
  if (exitStatus) *exitStatus = -1;
  if (!waitForDisplay()) return "";
  int pipefd[2];
  if (pipe(pipefd) != 0) return "";
  pid_t pid = fork();
  if (pid == 0) {
    dup2(pipefd[1], STDOUT_FILENO);
    close(pipefd[0]);
    close(pipefd[1]);
    setenv("DISPLAY", display_.c_str(), 1);
    if (!xauthority_.empty()) setenv("XAUTHORITY", xauthority_.c_str(), 1);
    if (!bus_.empty()) setenv("DBUS_SESSION_BUS_ADDRESS", bus_.c_str(), 1);
    execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // The parent closes its write end so that read sees end of file once the command and anything
  // holding its output have finished. Reading stops at end of file, on a poll timeout or error, or
  // after 20 s. A child still running then is killed before the blocking reap.
  close(pipefd[1]);
  std::string output;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  char buffer[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    struct pollfd p{pipefd[0], POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = read(pipefd[0], buffer, sizeof buffer);
    if (n <= 0) break;
    output.append(buffer, static_cast<size_t>(n));
  }
  close(pipefd[0]);
  if (waitpid(pid, nullptr, WNOHANG) == 0) kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  if (exitStatus && WIFEXITED(status)) *exitStatus = WEXITSTATUS(status);
  return output;
}

// Waits up to the default 20 s for the marker; stays -1 if it never appears.
pid_t AppSession::appPid() {
  waitForDisplay();
  return appPid_;
}

bool AppSession::waitForAppExit(std::chrono::milliseconds timeout) {
  pid_t pid = appPid();
  if (pid <= 0) return false;
  // Ended: gone, or a zombie its parent has not reaped yet.
  auto ended = [pid] {
    if (kill(pid, 0) != 0 && errno == ESRCH) return true;
    // In /proc/PID/stat the state letter follows the ") " that closes the command name. rfind is
    // used because the name itself may contain ')'. 'Z' marks a zombie, for which kill(pid, 0)
    // still succeeds.
    std::string stat = ReadTextFile("/proc/" + std::to_string(pid) + "/stat");
    size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z';
  };
  return WaitFor(ended, static_cast<int>(timeout.count()), 20);
}

std::string AppSession::diagnostics() const {
  return "--- application log ---\n" + logText() + "--- session output ---\n" + stderrText();
}

// Paths are single-quoted for the shell, and all output goes to install.out in the session root.
// The result is true only when the shell exits with 0.
bool InstallBuild(const AppSession& app, const fs::path& prefix, std::string* output) {
  fs::path log = app.root() / "install.out";
  std::string command = "cmake --install '" + std::string(INKORA_TEST_BUILD_DIR) + "' --prefix '" + prefix.string() +
                        "' > '" + log.string() + "' 2>&1";
  bool installed = std::system(command.c_str()) == 0;
  if (output) *output = ReadTextFile(log);
  return installed;
}
