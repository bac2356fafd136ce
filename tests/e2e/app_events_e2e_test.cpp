// The running application's events under Xvfb: deep links from later starts
// and from the desktop, life without the window, reopen, and termination.
#include "support/app_session.h"
#include "support/pdf_fixtures.h"
#include "support/port_lock.h"
#include "support/print_client.h"
#include "support/x_window.h"

#include <signal.h>
#include <sys/stat.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <vector>

namespace fs = std::filesystem;

namespace {

// A page of the test's own: it logs what handleCallback receives.
const char* kCallbackPage =
    "<!DOCTYPE html><html><head><meta charset=\"utf-8\"></head><body><script>"
    "var log = window.webkit.messageHandlers.log;"
    "window.inkora = {handleCallback: function (url) { log.postMessage('callback ' + url); }};"
    "log.postMessage('test page ready');"
    "</script></body></html>";

std::vector<std::string> callbacks(const AppSession& app) {
  std::vector<std::string> got;
  for (const std::string& message : app.logMessages())
    if (message.rfind("[JS] callback ", 0) == 0) got.push_back(message.substr(14));
  return got;
}

TEST(AppEventsE2E, InkoraprinterUrlsFromLaterStartsAndTheDesktopReachThePage) {
  PortLock ports;
  AppSession app;
  fs::path prefix = app.root() / "prefix";
  std::string output;
  ASSERT_TRUE(InstallBuild(app, prefix, &output)) << output;
  std::ofstream(prefix / "share/inkora-print/ui/index.html") << kCallbackPage;
  app.usePrefix(prefix);
  // A first start with a URL launches as usual; the URL comes before the page
  // has defined window.inkora, and nothing keeps it for later.
  app.start({"inkoraprinter://at-launch"});
  ASSERT_TRUE(app.waitForLog("[JS] test page ready")) << app.diagnostics();
  std::string window = WaitForViewableWindowOfSize(app, "514x414");
  ASSERT_FALSE(window.empty()) << app.runInDisplay("xwininfo -root -tree");

  // A later start with URLs: only the inkoraprinter ones, in order, exactly.
  std::string exe = ShellQuoted(app.executable().string());
  int status = -1;
  app.runInDisplay(exe + " 'inkora://open?x=1' 'INKORAPRINTER://caps' " + ShellQuoted("inkoraprinter://cb?x='y'&z=1") +
                       " 'inkoraprinter://second'",
                   &status);
  EXPECT_EQ(status, 0);
  ASSERT_TRUE(app.waitForLog("[JS] callback inkoraprinter://second")) << app.diagnostics();
  EXPECT_EQ(callbacks(app), (std::vector<std::string>{"inkoraprinter://cb?x='y'&z=1", "inkoraprinter://second"}));
  EXPECT_TRUE(WindowViewable(app, window));

  // Through the desktop, with the window closed: the installed entry is the
  // default handler of the scheme in a data folder of the test's own.
  app.runInDisplay("xdotool mousemove 399 319 click 1");  // the strip's close button
  ASSERT_TRUE(WaitUntil([&] { return WindowUnmapped(app, window); })) << app.runInDisplay("xwininfo -id " + window);
  fs::path data = app.root() / "xdg-data", config = app.root() / "xdg-config";
  fs::create_directories(data / "applications");
  fs::create_directories(config);
  fs::copy_file(prefix / "share/applications/com.mervane.inkoraprint.desktop",
                data / "applications/com.mervane.inkoraprint.desktop");
  std::ofstream(config / "mimeapps.list")
      << "[Default Applications]\nx-scheme-handler/inkoraprinter=com.mervane.inkoraprint.desktop\n";
  std::string env = "XDG_DATA_HOME=" + ShellQuoted(data.string()) + " XDG_CONFIG_HOME=" + ShellQuoted(config.string()) +
                    " XDG_DATA_DIRS=" + ShellQuoted((app.root() / "no-data").string());
  std::string handler = app.runInDisplay(env + " gio mime x-scheme-handler/inkoraprinter");
  EXPECT_NE(handler.find("com.mervane.inkoraprint.desktop"), std::string::npos) << handler;
  app.runInDisplay(env + " gio open " + ShellQuoted("inkoraprinter://desktop?n=1&q='a'"), &status);
  EXPECT_EQ(status, 0);
  ASSERT_TRUE(app.waitForLog("[JS] callback inkoraprinter://desktop?n=1&q='a'")) << app.diagnostics();
  EXPECT_EQ(callbacks(app).size(), 3u) << app.diagnostics();
  // The link changed nothing of the window: it stays closed.
  EXPECT_TRUE(WindowUnmapped(app, window));
  EXPECT_EQ(app.logText().find("at-launch"), std::string::npos) << app.diagnostics();
}

TEST(AppEventsE2E, ClosedWindowLeavesEverythingRunningAndAReopenBringsItBack) {
  PortLock ports;
  AppSession app;
  app.useWindowManager();
  app.start();
  ASSERT_TRUE(app.waitForLog("[startFileWatcher] Watching ")) << app.diagnostics();
  ASSERT_TRUE(WaitForPrinter()) << app.diagnostics();
  std::string window = WaitForViewableAppWindow(app);
  ASSERT_FALSE(window.empty()) << app.runInDisplay("xwininfo -root -tree");
  ASSERT_TRUE(WaitUntil([&] { return IsActiveWindow(app, window); })) << RootWindowProperty(app, "_NET_ACTIVE_WINDOW");
  ASSERT_TRUE(InClientList(app, window));

  // Closed by its close button: withdrawn, so the window manager lists it no
  // more (a taskbar shows what that list holds).
  app.runInDisplay("xdotool mousemove 399 319 click 1");
  ASSERT_TRUE(WaitUntil([&] { return WindowUnmapped(app, window); })) << app.runInDisplay("xwininfo -id " + window);
  EXPECT_TRUE(WaitUntil([&] { return !InClientList(app, window); })) << RootWindowProperty(app, "_NET_CLIENT_LIST");
  EXPECT_NE(app.runInDisplay("xprop -id " + window + " WM_STATE").find("not found"), std::string::npos);

  // The process, the printing system and the page live on.
  EXPECT_FALSE(app.waitForAppExit(std::chrono::milliseconds(500)));
  fs::path document = app.root() / "closed.pdf";
  std::ofstream(document, std::ios::binary) << SmallPdf("printed while closed");
  std::string problem;
  fs::path pdf = PrintAndWaitForPdf(kSignUri, "while-closed", document, app.outputDir() / "sign-myself", &problem);
  ASSERT_FALSE(pdf.empty()) << problem << app.diagnostics();
  EXPECT_TRUE(app.waitForLog("[JS] Printed document (sign_myself): " + pdf.string())) << app.diagnostics();
  EXPECT_TRUE(WindowUnmapped(app, window));

  // Another program takes the focus; then the application is started again.
  std::string other = app.runInDisplay("xmessage -geometry +20+20 other >/dev/null 2>&1 & echo $!");
  std::string otherWindow;
  ASSERT_TRUE(WaitUntil([&] {
    std::string active = RootWindowProperty(app, "_NET_ACTIVE_WINDOW");
    std::smatch m;
    if (!std::regex_search(active, m, std::regex("# (0x[0-9a-f]+)")) || m[1] == window || m[1] == "0x0") return false;
    otherWindow = m[1];
    return true;
  })) << RootWindowProperty(app, "_NET_ACTIVE_WINDOW");
  std::string exe = ShellQuoted(app.executable().string());
  int status = -1;
  app.runInDisplay("DESKTOP_STARTUP_ID=inkora-test-reopen_TIME" + std::string("4242 ") + exe, &status);
  EXPECT_EQ(status, 0);

  // Shown again in front, listed (not skip-taskbar), active.
  EXPECT_TRUE(WaitUntil([&] { return WindowViewable(app, window); })) << app.runInDisplay("xwininfo -id " + window);
  EXPECT_TRUE(WaitUntil([&] { return InClientList(app, window); })) << RootWindowProperty(app, "_NET_CLIENT_LIST");
  EXPECT_TRUE(WaitUntil([&] { return IsActiveWindow(app, window); })) << RootWindowProperty(app, "_NET_ACTIVE_WINDOW");
  std::string state = app.runInDisplay("xprop -id " + window + " _NET_WM_STATE");
  EXPECT_EQ(state.find("SKIP_TASKBAR"), std::string::npos) << state;
  EXPECT_EQ(state.find("SKIP_PAGER"), std::string::npos) << state;
  // The window was presented with the user time of the start that brought it back (its startup
  // id's _TIME), which is what lets the window manager raise it over the program in front.
  EXPECT_TRUE(WaitUntil([&] {
    return app.runInDisplay("xprop -id " + window + " _NET_WM_USER_TIME").find("= 4242") != std::string::npos;
  })) << app.runInDisplay("xprop -id " + window);
  EXPECT_EQ(UpperLeft(app, window), "383,305");

  // With the window shown, a reopen changes nothing: the other program keeps the focus.
  app.runInDisplay("xdotool windowactivate " + otherWindow);
  ASSERT_TRUE(WaitUntil([&] { return IsActiveWindow(app, otherWindow); }));
  app.runInDisplay(exe, &status);
  EXPECT_EQ(status, 0);
  usleep(500 * 1000);
  EXPECT_TRUE(IsActiveWindow(app, otherWindow)) << RootWindowProperty(app, "_NET_ACTIVE_WINDOW");
  EXPECT_TRUE(WindowViewable(app, window));
  kill(static_cast<pid_t>(std::atol(other.c_str())), SIGTERM);
}

TEST(AppEventsE2E, AHiddenStartComesForwardOnReopen) {
  PortLock ports;
  AppSession app;
  app.useWindowManager();
  app.start({"--hidden"});
  ASSERT_TRUE(app.waitForLog("[JS] Page ready, version ")) << app.diagnostics();
  EXPECT_EQ(AppWindow(app), "");  // never shown, so never made
  int status = -1;
  app.runInDisplay(ShellQuoted(app.executable().string()), &status);
  EXPECT_EQ(status, 0);
  std::string window = WaitForViewableAppWindow(app);
  ASSERT_FALSE(window.empty()) << app.runInDisplay("xwininfo -root -tree");
  EXPECT_TRUE(WaitUntil([&] { return IsActiveWindow(app, window); })) << RootWindowProperty(app, "_NET_ACTIVE_WINDOW");
  EXPECT_TRUE(InClientList(app, window));
  EXPECT_EQ(app.runInDisplay("xprop -id " + window + " _NET_WM_STATE").find("SKIP_TASKBAR"), std::string::npos);
}

struct Ending {
  const char* how;
  std::function<void(AppSession&)> end;
};

TEST(AppEventsE2E, QuitTheEndOfTheSessionAndSignalsEndItPromptlyWhileAJobPrints) {
  PortLock ports;
  AppSession app;
  app.useWindowManager();
  app.setEnv("INKORA_LOG_LEVEL", "info");  // the printing system's log, on standard error
  auto signal = [](int sig) { return [sig](AppSession& a) { kill(a.appPid(), sig); }; };
  const Ending endings[] = {
      {"Ctrl+Q", [](AppSession& a) { a.runInDisplay("xdotool key --clearmodifiers ctrl+q"); }},
      {"the Quit action",
       [](AppSession& a) {
         a.runInDisplay("gdbus call --session --dest com.mervane.inkoraprint --object-path /com/mervane/inkoraprint "
                        "--method org.gtk.Actions.Activate quit '[]' '{}'");
       }},
      {"SIGTERM", signal(SIGTERM)},
      {"SIGINT", signal(SIGINT)},
      {"SIGHUP", signal(SIGHUP)},
      {"the session bus ending",
       [](AppSession& a) {
         std::string reply = a.runInDisplay(
             "gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus "
             "--method org.freedesktop.DBus.GetConnectionUnixProcessID org.freedesktop.DBus");
         std::smatch m;
         ASSERT_TRUE(std::regex_search(reply, m, std::regex("uint32 ([0-9]+)"))) << reply;
         kill(static_cast<pid_t>(std::stol(m[1])), SIGTERM);
       }},
  };
  fs::path document = app.root() / "held.pdf";
  std::ofstream(document, std::ios::binary) << MakePdf(300000);
  fs::path folder = app.outputDir() / "sign-myself";
  fs::path reports = app.home() / "Library/Logs/InkoraPrint/crash-reports";
  for (const Ending& ending : endings) {
    SCOPED_TRACE(ending.how);
    // Each start after the first is a start after a termination: it must work as ever.
    fs::remove(folder);
    size_t logFrom = app.logText().size();
    app.start();
    ASSERT_TRUE(app.waitForLog("[startFileWatcher] Watching ", std::chrono::seconds(20), logFrom)) << app.diagnostics();
    ASSERT_TRUE(WaitForPrinter()) << app.diagnostics();
    std::string window = WaitForViewableAppWindow(app);
    ASSERT_FALSE(window.empty()) << app.diagnostics();
    ASSERT_TRUE(WaitUntil([&] { return IsActiveWindow(app, window); }));

    // A job held printing: its queue folder is a FIFO, so its output cannot open.
    fs::remove_all(folder);
    ASSERT_EQ(mkfifo(folder.c_str(), 0600), 0);
    std::string output;
    ASSERT_TRUE(IppPrint(kSignUri, "held", document, &output)) << output;
    ASSERT_TRUE(app.waitForStderr("pausing queue")) << app.diagnostics();

    auto asked = std::chrono::steady_clock::now();
    ending.end(app);
    // Well below the run loop's 30-second sleep and the job's 60-second limit.
    bool ended = app.waitForAppExit(std::chrono::seconds(10));
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
    std::cout << "[ info ] " << ending.how << ": the application ended after " << seconds << " s\n";
    EXPECT_TRUE(ended) << app.diagnostics();
    std::string err = app.stderrText();
    size_t once = err.find("Shutdown requested.");
    EXPECT_NE(once, std::string::npos) << app.diagnostics();
    EXPECT_EQ(err.find("Shutdown requested.", once + 1), std::string::npos) << "asked more than once";
    EXPECT_TRUE(!fs::exists(reports) || fs::is_empty(reports)) << "a crash report was written";
    app.stop();
    fs::remove(folder);
  }
  // And once more after the last one.
  size_t logFrom = app.logText().size();
  app.start();
  ASSERT_TRUE(app.waitForLog("[startFileWatcher] Watching ", std::chrono::seconds(20), logFrom)) << app.diagnostics();
  EXPECT_TRUE(WaitForPrinter()) << app.diagnostics();
}

}  // namespace
