// The real application under Xvfb opens what its page asks for: the page's web
// link and its signing step go through "openBrowser" to the desktop's handlers,
// here a recording program registered in a temporary XDG folder. The signing
// step opens the envelope through an "inkora:" deep link and, when the desktop
// has nothing for that scheme, the web address instead.
#include "support/app_session.h"
#include "support/port_lock.h"
#include "support/scheme_handlers.h"
#include "support/test_http_server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr char kWebAddress[] = "https://example.invalid/app/";
const char* kPdf = "%PDF-1.4\n1 0 obj << /Type /Catalog >> endobj\ntrailer << /Root 1 0 R >>\n%%EOF\n";

// Added to the page copy after its own scripts: fills in and submits the real
// settings form, clicks the page's web link, then presses "Upload for signing"
// and "Open for signing" as they appear.
std::string driverScript(const std::string& endpoint) {
  return std::string("<script>(function () {"
                     "document.getElementById('settings-endpoint').value = '") +
         endpoint +
         "';"
         "document.getElementById('settings-token').value = 'e2e-token';"
         "document.getElementById('settings-web').value = '" +
         kWebAddress +
         "';"
         "document.getElementById('settings-form').requestSubmit();"
         "document.getElementById('web-link').click();"
         "new MutationObserver(function () {"
         "  ['.document-upload', '.document-sign'].forEach(function (selector) {"
         "    var button = document.querySelector(selector + ':not([data-pressed])');"
         "    if (button) { button.dataset.pressed = '1'; button.click(); }"
         "  });"
         "}).observe(document.getElementById('document-list'), { childList: true, subtree: true });"
         "})();</script>";
}

std::vector<std::string> sorted(std::vector<std::string> lines) {
  std::sort(lines.begin(), lines.end());
  return lines;
}

// Starts the application on the desktop with the driven page, puts a printed
// PDF into "request-signature" and follows it until the signing step has
// ended with `outcome`; returns the log.
std::string signFromThePage(const RecordingSchemeHandlers& desktop, const std::string& outcome,
                            const std::string& screenshotName) {
  PortLock ports;
  TestHttpServer service;
  service.setDefaultReply({200, "OK", {{"Content-Type", "application/json"}},
                           R"({"data":{"alphaCreateEnvelope":{"id":"ENV-E2E-1"}}})", 0ms, false});

  AppSession app;
  for (const auto& [name, value] : desktop.env())
    if (value) app.setEnv(name, *value);
  app.useOwnBundle();
  std::string page = ReadTextFile(app.bundleDir() / "ui/index.html");
  size_t end = page.rfind("</body>");
  EXPECT_NE(end, std::string::npos);
  page.insert(end, driverScript(service.url("/graphql")));
  app.writeBundleFile("ui/index.html", page);
  app.start();
  EXPECT_TRUE(app.waitForLog("[JS] Settings saved")) << app.diagnostics();
  EXPECT_TRUE(app.waitForLog("[startFileWatcher] Watching ")) << app.diagnostics();

  fs::path folder = app.outputDir() / "request-signature";
  fs::path temporary = folder / "Contract_1_20260101_101500.pdf.tmp";
  std::ofstream(temporary, std::ios::binary) << kPdf;
  fs::rename(temporary, folder / "Contract_1_20260101_101500.pdf");
  std::string path = (folder / "Contract_1_20260101_101500.pdf").string();
  EXPECT_TRUE(app.waitForLog("[JS] Upload status " + path + ": Envelope ENV-E2E-1", 30s)) << app.diagnostics();
  EXPECT_TRUE(app.waitForLog("[JS] Signing " + path + ": " + outcome, 30s)) << app.diagnostics();
  EXPECT_TRUE(WaitFor([&] { return desktop.recorded().size() >= 2; }, 20000)) << app.diagnostics();

  // A picture of the page after the signing step, for people to look at.
  fs::path shot = fs::path(INKORA_TEST_BUILD_DIR) / "screenshots" / ("open-browser-" + screenshotName + ".png");
  fs::create_directories(shot.parent_path());
  app.runInDisplay("import -window root -crop 514x414+383+305 +repage '" + shot.string() + "'");
  return app.logText();
}

TEST(OpenBrowserE2E, SigningOpensTheEnvelopeInTheAppAndTheWebLinkInTheBrowser) {
  RecordingSchemeHandlers desktop({"inkora", "https"});
  std::string log = signFromThePage(desktop, "Opened in Inkora", "app");

  EXPECT_NE(log.find("[openBrowser] https://example.invalid/app/\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[openBrowser] deeplink: inkora:envelope/ENV-E2E-1\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[JS] deep link opened\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("deeplink failed"), std::string::npos) << log;
  EXPECT_EQ(sorted(desktop.recorded()),
            sorted({"1 https://example.invalid/app/", "1 inkora:envelope/ENV-E2E-1"}));
}

TEST(OpenBrowserE2E, SigningFallsBackToTheWebAddressWhenNothingOpensInkoraLinks) {
  RecordingSchemeHandlers desktop({"https"});
  std::string log = signFromThePage(desktop, "Opened on the web", "web");

  EXPECT_NE(log.find("[openBrowser] deeplink: inkora:envelope/ENV-E2E-1\n"), std::string::npos) << log;
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(\[openBrowser\] deeplink failed: [^\n]{4,}\n)"))) << log;
  EXPECT_NE(log.find("[JS] deep link not opened\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[openBrowser] https://example.invalid/app/envelope/ENV-E2E-1\n"), std::string::npos) << log;
  EXPECT_EQ(sorted(desktop.recorded()),
            sorted({"1 https://example.invalid/app/", "1 https://example.invalid/app/envelope/ENV-E2E-1"}));
}

}  // namespace
