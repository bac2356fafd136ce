// The launch of the real application under Xvfb: log lines, the page and the window.
#include "diagnostics/app_version.h"
#include "support/app_session.h"
#include "support/print_client.h"
#include "support/port_lock.h"
#include "support/x_window.h"

#include <glib.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <vector>

namespace fs = std::filesystem;

namespace {

size_t utf16Units(const std::string& text) {
  glong written = -1;
  gunichar2* utf16 = g_utf8_to_utf16(text.data(), static_cast<glong>(text.size()), nullptr, &written, nullptr);
  g_free(utf16);
  return static_cast<size_t>(written);
}

// Indexes of the messages in the log; -1 where one is missing.
std::vector<long> positions(const std::vector<std::string>& messages, const std::vector<std::string>& wanted) {
  std::vector<long> found;
  for (const auto& w : wanted) {
    auto it = std::find(messages.begin(), messages.end(), w);
    found.push_back(it == messages.end() ? -1 : it - messages.begin());
  }
  return found;
}

std::string versionScript(const std::string& escapedVersion) {
  return "<script>window.__INKORA_APP_VERSION__='" + escapedVersion + "';</script>";
}

// Reports where the version script landed and what the page sees.
const char* kProbeScript =
    "<script>"
    "var first = document.head && document.head.firstElementChild;"
    "var injected = !!first && first.tagName === 'SCRIPT' &&"
    "  first.textContent.indexOf('window.__INKORA_APP_VERSION__') === 0;"
    "window.webkit.messageHandlers.log.postMessage('probe mode=' + document.compatMode +"
    "  ' first=' + (injected ? 'version-script' : 'other') + ' version=' + window.__INKORA_APP_VERSION__);"
    "</script>";

TEST(LaunchE2E, WindowedWithTheRealPage) {
  PortLock ports;
  AppSession app;
  // Printed before the start: the watcher reports them and the page lists them.
  fs::path signFile = app.outputDir() / "sign-myself" / "Contract_1_20260101_101500.pdf";
  fs::path requestFile = app.outputDir() / "request-signature" / "Offer letter_2_20260101_101600.pdf";
  for (const fs::path& file : {signFile, requestFile}) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "%PDF-1.4\n%%EOF\n";
  }
  app.start();
  std::string version = appVersionFromBundle(platform::Bundle(INKORA_TEST_BUILD_BUNDLE));
  ASSERT_TRUE(app.waitForLog("[JS] Page ready, version " + version)) << app.diagnostics();
  ASSERT_TRUE(app.waitForLog("[JS] Printed document (request_signature): " + requestFile.string()))
      << app.diagnostics();
  ASSERT_TRUE(app.waitForLog("[JS] Printed document (sign_myself): " + signFile.string())) << app.diagnostics();

  // The banner, then the launch lines in order; no hidden-mode line.
  std::vector<std::string> messages = app.logMessages();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages[0].rfind("--- Inkora Tavrin started ", 0), 0u) << app.diagnostics();
  std::string page = ReadTextFile(fs::path(INKORA_TEST_BUILD_BUNDLE) / "ui/index.html");
  std::string head = "<head>";
  std::string injected = page;
  injected.insert(page.find(head) + head.size(), versionScript(version));
  fs::path bundle = INKORA_TEST_BUILD_BUNDLE;
  std::vector<std::string> lines = {
      "[CrashReporter] Initialized. release=inkora-printer@" + version,
      "Bundle path: " + bundle.string(),
      "HTML URL: file://" + (bundle / "ui/index.html").string(),
      "Loaded HTML (" + std::to_string(utf16Units(injected)) + " bytes)",
      "[JS] Page ready, version " + version,
  };
  std::vector<long> at = positions(messages, lines);
  for (size_t i = 0; i < lines.size(); ++i) EXPECT_GE(at[i], 1) << lines[i] << "\n" << app.diagnostics();
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end())) << app.diagnostics();
  EXPECT_EQ(app.logText().find("Started with --hidden"), std::string::npos);
  // Every line also reaches the system log (standard error).
  EXPECT_NE(app.stderrText().find("Loaded HTML ("), std::string::npos);

  // The window is shown at 514 x 414 (a moment after the launch lines), and its size hints pin it there.
  std::string id = WaitForViewableWindowOfSize(app, "514x414");
  ASSERT_FALSE(id.empty()) << app.runInDisplay("xwininfo -root -tree");
  std::string hints = app.runInDisplay("xprop -id " + id + " WM_NORMAL_HINTS");
  EXPECT_NE(hints.find("minimum size: 514 by 414"), std::string::npos) << hints;
  EXPECT_NE(hints.find("maximum size: 514 by 414"), std::string::npos) << hints;
  std::string info = app.runInDisplay("xwininfo -id " + id);
  EXPECT_NE(info.find("Width: 514"), std::string::npos) << info;
  EXPECT_NE(info.find("Height: 414"), std::string::npos) << info;
  // Centred on the 1280 x 1024 screen.
  EXPECT_NE(info.find("Absolute upper-left X:  383"), std::string::npos) << info;
  EXPECT_NE(info.find("Absolute upper-left Y:  305"), std::string::npos) << info;
  // The window manager is asked for no decoration at all: the strip is ours.
  std::string motif = app.runInDisplay("xprop -id " + id + " _MOTIF_WM_HINTS");
  std::smatch fields;
  ASSERT_TRUE(std::regex_search(motif, fields, std::regex("= (0x[0-9a-f]+), (0x[0-9a-f]+), (0x[0-9a-f]+)"))) << motif;
  EXPECT_TRUE(std::stoul(fields[1], nullptr, 16) & 0x2) << "decorations field unused: " << motif;
  EXPECT_EQ(std::stoul(fields[3], nullptr, 16), 0u) << motif;

  // A picture of the window for people to look at: the screen cut to the window.
  // Painting follows the page's script by a moment: retry until it shows.
  const std::string shotName = "launch-window.png";
  const fs::path shot = ScreenshotFile(shotName);
  int colours = 0;
  for (int attempt = 0; attempt < 50 && colours < 16; ++attempt) {
    if (attempt > 0) usleep(100 * 1000);
    ASSERT_EQ(Screenshot(app, shotName, 383, 305, 514, 414), 0);
    // Counted below the strip only: the strip's buttons alone bring colours.
    colours = std::atoi(
        app.runInDisplay("convert " + ShellQuoted(shot.string()) + " -crop 514x386+0+28 +repage -format %k info:")
            .c_str());
  }
  EXPECT_GE(colours, 16) << "the page never painted; see " << shot;
}

TEST(LaunchE2E, TheStripMovesTheWindowAndItsCloseButtonHidesIt) {
  PortLock ports;
  AppSession app;
  app.start();
  ASSERT_TRUE(app.waitForLog("[JS] Page ready, version ")) << app.diagnostics();
  std::string id = WaitForViewableWindowOfSize(app, "514x414");
  ASSERT_FALSE(id.empty()) << app.runInDisplay("xwininfo -root -tree");
  ASSERT_EQ(UpperLeft(app, id), "383,305");

  // Pressed in the strip at (257, 14), away from the buttons, and dragged by (50, 40).
  int status = -1;
  app.runInDisplay("xdotool mousemove 640 319 mousedown 1", &status);
  ASSERT_EQ(status, 0) << "xdotool failed";
  // The move begins once the application has taken the press: nudge until the window follows.
  bool moving = false;
  for (int i = 0; i < 100 && !moving; ++i) {
    app.runInDisplay("xdotool mousemove " + std::to_string(690 + i % 2) + " 359");
    moving = UpperLeft(app, id) != "383,305";
    if (!moving) usleep(100 * 1000);
  }
  app.runInDisplay("xdotool mousemove 690 359 mouseup 1");
  EXPECT_TRUE(moving) << "a press in the strip never moved the window";
  EXPECT_TRUE(WaitUntil([&] { return UpperLeft(app, id) == "433,345"; })) << UpperLeft(app, id);
  EXPECT_NE(app.runInDisplay("xwininfo -id " + id).find("Width: 514"), std::string::npos);

  // A click on the close button, at (16, 14) of the window: hidden, not destroyed.
  app.runInDisplay("xdotool mousemove 449 359 click 1");
  EXPECT_TRUE(WaitUntil([&] { return WindowUnmapped(app, id); })) << app.runInDisplay("xwininfo -id " + id);
  EXPECT_EQ(UpperLeft(app, id), "433,345") << "the press on the button moved the window";
}

TEST(LaunchE2E, TestPageSeesVersionAndLogsEveryKindOfValue) {
  PortLock ports;
  AppSession app;
  app.useOwnBundle();
  // A version holding ' and a backslash: ' is escaped, the backslash goes in as it is,
  // so the page reads "\t" as a tab.
  app.writeBundleFile("Info.json", "{\"CFBundleShortVersionString\": \"1.2'b\\\\t\"}");
  std::string page = std::string("<!DOCTYPE html><html><head><meta charset=\"utf-8\"></head><body>") +
                     "<p>Grüße – 𝄞 ünïcödé</p>" + kProbeScript +
                     "<script>"
                     "var h = window.webkit.messageHandlers.log;"
                     "h.postMessage('hello');"
                     "h.postMessage(42);"
                     "h.postMessage({a: [1, 'x', null]});"
                     "h.postMessage(undefined);"
                     "h.postMessage('100% %s %d done');"
                     "h.postMessage('last');"
                     "</script></body></html>";
  app.writeBundleFile("ui/index.html", page);
  app.start();
  ASSERT_TRUE(app.waitForLog("[JS] last")) << app.diagnostics();

  std::string injected = page;
  injected.insert(page.find("<head>") + 6, versionScript("1.2\\'b\\t"));
  std::vector<std::string> lines = {
      "[CrashReporter] Initialized. release=inkora-printer@1.2'b\\t",
      "Bundle path: " + app.bundleDir().string(),
      "HTML URL: file://" + (app.bundleDir() / "ui/index.html").string(),
      "Loaded HTML (" + std::to_string(utf16Units(injected)) + " bytes)",
      // The page's tab, escaped by the log as every control character.
      "[JS] probe mode=CSS1Compat first=version-script version=1.2'b\\t",
      "[JS] hello",
      "[JS] 42",
      "[JS] {\"a\":[1,\"x\",null]}",
      "[JS] <non-string JS log>",
      "[JS] 100% %s %d done",
      "[JS] last",
  };
  EXPECT_LT(utf16Units(injected), injected.size());  // the count is not the byte count
  std::vector<std::string> messages = app.logMessages();
  std::vector<long> at = positions(messages, lines);
  for (size_t i = 0; i < lines.size(); ++i) EXPECT_GE(at[i], 1) << lines[i] << "\n" << app.diagnostics();
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end())) << app.diagnostics();
}

struct PageCase {
  const char* name;
  const char* page;  // nullptr: no ui/index.html at all
  std::vector<std::string> args;
  std::vector<std::string> lines;  // expected in this order after "HTML URL:"
};

TEST(LaunchE2E, PagesWithoutExactHeadAndFallbacks) {
  const std::string probe = kProbeScript;
  const std::string prepended = "[JS] probe mode=BackCompat first=version-script version=1.0.0";
  const std::vector<PageCase> cases = {
      {"capital HEAD, hidden", nullptr, {"--hidden"}, {}},
      {"head with attributes", nullptr, {}, {}},
      {"no head", nullptr, {}, {}},
      {"missing page", nullptr, {}, {"ui/index.html not found in bundle; loading fallback HTML."}},
      {"not UTF-8", nullptr, {}, {}},
      {"page is a folder", nullptr, {}, {}},
  };
  // Pages are built here: the probe needs to sit inside them.
  const std::vector<std::string> pages = {
      "<!DOCTYPE html><html><HEAD></HEAD><body>" + probe + "</body></html>",
      "<!DOCTYPE html><html><head lang=\"en\"></head><body>" + probe + "</body></html>",
      "<!DOCTYPE html><html><body>" + probe + "</body></html>",
      "",
      std::string("<!DOCTYPE html><html><head></head><body>\xff\xfe bad bytes") + probe + "</body></html>",
      "",
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const PageCase& c = cases[i];
    SCOPED_TRACE(c.name);
    PortLock ports;
    AppSession app;
    app.useOwnBundle();
    app.writeBundleFile("Info.json", "{\"CFBundleShortVersionString\": \"1.0.0\"}");
    bool missing = std::string(c.name) == "missing page";
    bool folder = std::string(c.name) == "page is a folder";
    bool invalid = std::string(c.name) == "not UTF-8" || folder;
    bool hidden = !c.args.empty();
    if (missing || folder) app.removeBundleFile("ui/index.html");
    else app.writeBundleFile("ui/index.html", pages[i]);
    if (folder) fs::create_directory(app.bundleDir() / "ui/index.html");
    app.start(c.args);

    std::vector<std::string> lines = {"[CrashReporter] Initialized. release=inkora-printer@1.0.0",
                                      "Bundle path: " + app.bundleDir().string()};
    std::string last;
    if (missing) {
      lines.push_back("HTML URL: (null)");
      lines.push_back("ui/index.html not found in bundle; loading fallback HTML.");
      last = lines.back();
    } else if (invalid) {
      lines.push_back("HTML URL: file://" + (app.bundleDir() / "ui/index.html").string());
      last = "Failed to read index.html: ";
    } else {
      lines.push_back("HTML URL: file://" + (app.bundleDir() / "ui/index.html").string());
      std::string injected = versionScript("1.0.0") + pages[i];
      lines.push_back("Loaded HTML (" + std::to_string(utf16Units(injected)) + " bytes)");
      if (hidden) lines.push_back("Started with --hidden - running as background agent (no window, no Dock icon).");
      lines.push_back(prepended);
      last = prepended;
    }
    ASSERT_TRUE(app.waitForLog(last)) << app.diagnostics();
    std::vector<std::string> messages = app.logMessages();
    if (invalid) {
      auto it = std::find_if(messages.begin(), messages.end(),
                             [](const std::string& m) { return m.rfind("Failed to read index.html: ", 0) == 0; });
      ASSERT_NE(it, messages.end());
      EXPECT_NE(it->find(folder ? "Is a directory" : "UTF-8"), std::string::npos) << *it;
      EXPECT_EQ(app.logText().find("Loaded HTML"), std::string::npos);
    }
    std::vector<long> at = positions(messages, lines);
    for (size_t k = 0; k < lines.size(); ++k) EXPECT_GE(at[k], 1) << lines[k] << "\n" << app.diagnostics();
    EXPECT_TRUE(std::is_sorted(at.begin(), at.end())) << app.diagnostics();
    if (hidden) {
      // Fully launched (the page ran), yet no window was ever shown.
      EXPECT_EQ(ViewableWindowOfSize(app, "514x414"), "") << app.runInDisplay("xwininfo -root -tree");
      // The printer service runs all the same: IPP on 8632 answers.
      EXPECT_TRUE(WaitForPrinter()) << app.diagnostics();
    } else if (missing || invalid) {
      // The fallback page is on screen in the shown window.
      EXPECT_NE(WaitForViewableWindowOfSize(app, "514x414"), "");
      EXPECT_EQ(app.logText().find("[JS]"), std::string::npos);
    }
  }
}

}  // namespace

namespace {

TEST(LaunchE2E, InstalledTreeRunsAndDeclaresTheUrlScheme) {
  PortLock ports;
  AppSession app;
  fs::path prefix = app.root() / "prefix";
  std::string output;
  ASSERT_TRUE(InstallBuild(app, prefix, &output)) << output;

  std::string desktop = ReadTextFile(prefix / "share/applications/com.mervane.inkoraprint.desktop");
  EXPECT_NE(desktop.find("\nMimeType=x-scheme-handler/inkoraprinter;\n"), std::string::npos) << desktop;
  EXPECT_NE(desktop.find("\nExec=" + (prefix / "bin/inkora-print").string() + " %u\n"), std::string::npos) << desktop;
  EXPECT_NE(desktop.find("\nIcon=com.mervane.inkoraprint\n"), std::string::npos) << desktop;
  EXPECT_TRUE(fs::exists(prefix / "share/icons/hicolor/scalable/apps/com.mervane.inkoraprint.svg"));
  EXPECT_TRUE(fs::exists(prefix / "share/inkora-print/Info.json"));

  app.usePrefix(prefix);
  app.start();
  std::string version = appVersionFromBundle(platform::Bundle(prefix / "share/inkora-print"));
  ASSERT_TRUE(app.waitForLog("[JS] Page ready, version " + version)) << app.diagnostics();
  EXPECT_NE(app.logText().find("HTML URL: file://" + (prefix / "share/inkora-print/ui/index.html").string()),
            std::string::npos)
      << app.diagnostics();
}

}  // namespace
