// Runs the real inkora-print for end-to-end tests:
//   dbus-run-session -- xvfb-run -a <inkora-print> ARGS
// in a process group of its own, with a temporary HOME and INKORA_OUTPUT_DIR,
// its standard output and error captured to a file.
//
//   PortLock ports;                       // the application starts the printer service
//   AppSession app;                       // temp folders made, nothing started yet
//   app.useOwnBundle();                   // optional: copy binary + resource folder
//   app.writeBundleFile("ui/index.html", "<html>...");   // then change the copy
//   app.start({"--hidden"});
//   ASSERT_TRUE(app.waitForLog("[JS] ready")) << app.diagnostics();
//   app.runInDisplay("xwininfo -root -tree");             // X tools on its screen
//   app.runInDisplay("'" + app.executable().string() + "'"); // a later start
//   app.stop();                           // or let the destructor do it
//
// Every wait is bounded (default 20 s); the destructor stops the group and
// removes the temporary folder. The test needs ctest's RESOURCE_LOCK printer_ports.
#pragma once

#include "support/test_files.h"

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

class AppSession {
 public:
  AppSession();
  ~AppSession();
  AppSession(const AppSession&) = delete;
  AppSession& operator=(const AppSession&) = delete;

  // Copies the built executable to TMP/bin and its resource folder to
  // TMP/share/inkora-print, so the test can change the copy. Before start().
  void useOwnBundle();
  // Writes (replacing) a file below the own bundle; creates missing folders.
  void writeBundleFile(const std::string& relativePath, const std::string& content);
  void removeBundleFile(const std::string& relativePath);

  // Runs PREFIX/bin/inkora-print with its resource folder PREFIX/share/inkora-print
  // (an installed tree). Before start().
  void usePrefix(const std::filesystem::path& prefix) { prefix_ = prefix; }

  // Runs a window manager (openbox) on the session's screen, started and
  // ready before the application. Before start().
  void useWindowManager() { windowManager_ = true; }

  // Extra environment for the application (before start()). Where WebKit's
  // sandbox cannot start (root in some containers), a test may set
  // WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1 here; never in the application.
  void setEnv(const std::string& name, const std::string& value) { env_[name] = value; }

  void start(const std::vector<std::string>& args = {});
  // Sends SIGTERM to the whole group, then SIGKILL when it has not ended within 5 s.
  void stop();
  bool running() const { return pid_ > 0; }

  // Waits until the text occurs in the application log (or stderr) at or after
  // byte offset `from`; false on timeout. The log file holds "[HH:MM:SS] message" lines.
  bool waitForLog(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(20),
                  size_t from = 0);
  bool waitForStderr(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(20));

  std::string logText() const;     // HOME/Library/Logs/InkoraPrint/inkora-print.log
  std::string stderrText() const;  // standard output and error of the whole session
  // The messages of the log, without their "[HH:MM:SS] " prefixes (banner lines kept).
  std::vector<std::string> logMessages() const;

  // Runs a shell command in the application's desktop session (DISPLAY,
  // XAUTHORITY and DBUS_SESSION_BUS_ADDRESS set) and returns its standard
  // output; waits at most 20 s.
  std::string runInDisplay(const std::string& command, int* exitStatus = nullptr);
  // Waits until the X display of the session is known (stderr marker).
  bool waitForDisplay(std::chrono::milliseconds timeout = std::chrono::seconds(20));

  // The application's own process (known once the display is); -1 before.
  pid_t appPid();
  // True once the application's process has ended (within the timeout); the
  // session around it may still be winding down.
  bool waitForAppExit(std::chrono::milliseconds timeout);

  const std::filesystem::path& root() const { return root_; }
  const std::filesystem::path& home() const { return home_; }
  const std::filesystem::path& outputDir() const { return output_; }
  std::filesystem::path bundleDir() const;
  std::filesystem::path executable() const;
  std::filesystem::path logPath() const;

  // The log and stderr, for failure messages.
  std::string diagnostics() const;

 private:
  std::filesystem::path root_, home_, output_;
  bool ownBundle_ = false;
  bool windowManager_ = false;
  std::filesystem::path prefix_;
  std::map<std::string, std::string> env_;
  pid_t pid_ = -1;
  std::string display_, xauthority_, bus_;
  pid_t appPid_ = -1;
};

// Installs the build into PREFIX with cmake --install, as a user would; true
// when it worked. `output` receives what the install printed.
bool InstallBuild(const AppSession& app, const std::filesystem::path& prefix, std::string* output);
