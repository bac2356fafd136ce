// The real application under Xvfb when its page's web process ends (killed
// with a signal, as the kernel's out-of-memory killer or a crash would end
// it): the page comes back, hears of every printed PDF again and of the
// inkoraprinter: URLs handed over meanwhile; a page that keeps ending stops.
#include "support/app_session.h"
#include "support/page_driver.h"
#include "support/pdf_fixtures.h"
#include "support/port_lock.h"
#include "support/x_window.h"

#include <signal.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The page's web process: the application's descendant named WebKitWebProcess
// (its name cut to 15 characters in /proc); -1 when there is none.
pid_t WebProcessOf(pid_t app) {
  std::map<pid_t, pid_t> parents;
  std::map<pid_t, std::string> names;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = ReadTextFile(entry.path() / "stat");
    size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 >= stat.size()) continue;
    const pid_t pid = std::stoi(name);
    names[pid] = stat.substr(open + 1, close - open - 1);
    // After ") S ": the parent's pid.
    parents[pid] = std::atoi(stat.c_str() + close + 4);
    if (stat[close + 2] == 'Z') names[pid] += " (ended)";
  }
  for (const auto& [pid, name] : names) {
    if (name != "WebKitWebProces") continue;
    for (pid_t up = parents[pid]; up > 1; up = parents.count(up) ? parents[up] : 0)
      if (up == app) return pid;
  }
  return -1;
}

// A new web process, other than BEFORE, once one runs.
pid_t WaitForWebProcess(AppSession& app, pid_t before) {
  pid_t found = -1;
  WaitUntil([&] { return (found = WebProcessOf(app.appPid())) > 0 && found != before; }, 20s);
  return found != before ? found : -1;
}

// As the printer ends a job: written under ".tmp", then renamed.
fs::path FinishJob(const fs::path& folder, const std::string& name) {
  fs::create_directories(folder);
  const fs::path pdf = folder / name;
  std::ofstream(pdf.string() + ".tmp", std::ios::binary) << SmallPdf(name);
  fs::rename(pdf.string() + ".tmp", pdf);
  return pdf;
}

size_t Occurrences(const std::string& text, const std::string& what, size_t from = 0) {
  size_t n = 0;
  for (size_t at = text.find(what, from); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

constexpr const char* kReloading = "The page's web process ended (it crashed or was killed); loading the page again.";

TEST(PageRecoveryE2E, AnEndedWebProcessBringsThePageBackWithEveryDocumentAndEveryURL) {
  PortLock ports;
  AppSession app;
  app.useOwnBundle();
  PageDriver page(app);
  const fs::path before = FinishJob(app.outputDir() / "sign-myself", "before_1_20260101_090000.pdf");
  app.start();
  ASSERT_TRUE(page.waitReady()) << app.diagnostics();
  const std::string heardBefore = "[JS] Printed document (sign_myself): " + before.string();
  ASSERT_TRUE(app.waitForLog(heardBefore)) << app.diagnostics();

  pid_t web = WebProcessOf(app.appPid());
  for (int signal : {SIGKILL, SIGABRT}) {
    SCOPED_TRACE(signal == SIGKILL ? "SIGKILL" : "SIGABRT");
    ASSERT_GT(web, 0) << app.runInDisplay("ps -ef");
    const size_t from = app.logText().size();
    ASSERT_EQ(kill(web, signal), 0);
    ASSERT_TRUE(app.waitForLog(kReloading, 20s, from)) << app.diagnostics();
    // Handed over while the page comes back (or once it is back): it reaches the new page.
    nlohmann::json seen = page.state();
    EXPECT_FALSE(seen.is_null()) << page.lastError() << app.diagnostics();
    EXPECT_TRUE(page.waitReady(from)) << app.diagnostics();
    // The new page lists the documents printed before, announced to the old one already.
    EXPECT_TRUE(app.waitForLog(heardBefore, 20s, from)) << app.diagnostics();
    web = WaitForWebProcess(app, web);
  }
  // And hears of those printed from now on, once each.
  const size_t from = app.logText().size();
  const fs::path after = FinishJob(app.outputDir() / "request-signature", "after_2_20260101_090100.pdf");
  const std::string heardAfter = "[JS] Printed document (request_signature): " + after.string();
  ASSERT_TRUE(app.waitForLog(heardAfter, 20s, from)) << app.diagnostics();
  nlohmann::json seen = page.state();
  ASSERT_EQ(seen["documents"].size(), 2u) << seen;
  EXPECT_EQ(Occurrences(app.logText(), heardBefore), 3u) << app.diagnostics();
  EXPECT_EQ(Occurrences(app.logText(), kReloading), 2u);
}

TEST(PageRecoveryE2E, APageWhoseProcessKeepsEndingStopsAfterThreeEndsInAMinute) {
  PortLock ports;
  AppSession app;
  // Hidden: the window is not on screen, so a viewable window is the alert.
  app.start({"--hidden"});
  ASSERT_TRUE(app.waitForLog("[startFileWatcher] Watching ")) << app.diagnostics();
  pid_t web = WaitForWebProcess(app, -1);
  for (int end = 1; end <= 3; ++end) {
    SCOPED_TRACE("end " + std::to_string(end));
    ASSERT_GT(web, 0) << app.runInDisplay("ps -ef") << app.diagnostics();
    const size_t from = app.logText().size();
    ASSERT_EQ(kill(web, SIGKILL), 0);
    if (end < 3) {
      ASSERT_TRUE(app.waitForLog(kReloading, 20s, from)) << app.diagnostics();
      ASSERT_TRUE(app.waitForLog("[startFileWatcher] No existing PDF files found.", 20s, from)) << app.diagnostics();
      web = WaitForWebProcess(app, web);
    }
  }
  EXPECT_TRUE(app.waitForLog("The page's web process ended (it crashed or was killed), 3 times within a minute; "
                             "the page is not loaded again."))
      << app.diagnostics();
  auto viewable = [&] {
    std::vector<std::string> ids;
    std::istringstream in(app.runInDisplay("xdotool search --onlyvisible --name '' 2>/dev/null"));
    for (std::string id; in >> id;) ids.push_back(id);
    return ids;
  };
  EXPECT_FALSE(WaitForDialog(app, viewable).empty()) << app.runInDisplay("xwininfo -root -tree");
  // Not loaded a third time.
  EXPECT_EQ(Occurrences(app.logText(), kReloading), 2u) << app.diagnostics();
  EXPECT_EQ(WebProcessOf(app.appPid()), -1) << app.runInDisplay("ps -ef");
}

}  // namespace
