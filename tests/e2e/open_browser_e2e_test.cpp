// The real application under Xvfb opens what its page asks for through
// "openBrowser", with the desktop's handlers: here a recording program
// registered in a temporary XDG folder, which for web addresses also plays the
// user in the browser. Signing in opens the service's authorization page in
// the browser; the signing step opens the envelope through an "inkora:" deep
// link and, when the desktop has nothing for that scheme, the envelope's web
// address instead.
#include "support/page_session.h"
#include "support/pdf_fixtures.h"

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

// Starts the application on the desktop of those schemes, signs in, puts a
// printed PDF into "request-signature", uploads it and presses "Open to sign"
// until the signing step has ended with `outcome`; returns the log, and in
// `opened` what the desktop's handlers were given.
std::string signFromThePage(const std::vector<std::string>& schemes, const std::string& outcome,
                            const std::string& screenshotName, std::vector<std::string>* opened,
                            std::string* authorizeUrl) {
  PageSession session(schemes);
  AppSession& app = session.app;
  *authorizeUrl = session.service.url("/authorize");
  app.start();
  EXPECT_TRUE(session.page->waitReady()) << session.diagnostics();
  EXPECT_TRUE(session.configureAndSignIn()) << session.diagnostics();
  EXPECT_TRUE(app.waitForLog("[startFileWatcher] Watching ")) << app.diagnostics();

  fs::path folder = app.outputDir() / "request-signature";
  fs::path temporary = folder / "Contract_1_20260101_101500.pdf.tmp";
  std::ofstream(temporary, std::ios::binary) << SmallPdf("contract");
  fs::rename(temporary, folder / "Contract_1_20260101_101500.pdf");
  std::string path = (folder / "Contract_1_20260101_101500.pdf").string();
  EXPECT_TRUE(app.waitForLog("[JS] Printed document (request_signature): " + path, 30s)) << app.diagnostics();
  EXPECT_TRUE(session.page->click(".document-upload", path)) << session.diagnostics();
  EXPECT_TRUE(app.waitForLog("[JS] Upload status " + path + ": Envelope ENV-1", 30s)) << app.diagnostics();
  EXPECT_TRUE(session.page->click(".document-sign", path)) << session.diagnostics();
  EXPECT_TRUE(app.waitForLog("[JS] Signing " + path + ": " + outcome, 30s)) << app.diagnostics();
  EXPECT_TRUE(WaitFor([&] { return session.desktop->recorded().size() >= 2; }, 20000)) << app.diagnostics();
  *opened = session.desktop->recorded();

  // A picture of the page after the signing step, for people to look at.
  session.screenshot("open-browser-" + screenshotName + ".png");
  return app.logText();
}

TEST(OpenBrowserE2E, SigningOpensTheEnvelopeInTheAppAndTheSignInInTheBrowser) {
  std::vector<std::string> opened;
  std::string authorize;
  std::string log = signFromThePage({"inkora", "http"}, "Opened in Inkora", "app", &opened, &authorize);

  EXPECT_NE(log.find("] [openBrowser] " + authorize + "?"), std::string::npos) << log;
  EXPECT_NE(log.find("[openBrowser] deeplink: inkora:envelope/ENV-1\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[JS] deep link opened\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("deeplink failed"), std::string::npos) << log;
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_EQ(opened[0].rfind("1 " + authorize + "?", 0), 0u) << opened[0];
  EXPECT_EQ(opened[1], "1 inkora:envelope/ENV-1");
}

TEST(OpenBrowserE2E, SigningFallsBackToTheWebAddressWhenNothingOpensInkoraLinks) {
  std::vector<std::string> opened;
  std::string authorize;
  std::string log = signFromThePage({"http", "https"}, "Opened on the web", "web", &opened, &authorize);

  EXPECT_NE(log.find("[openBrowser] deeplink: inkora:envelope/ENV-1\n"), std::string::npos) << log;
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(\[openBrowser\] deeplink failed: [^\n]{4,}\n)"))) << log;
  EXPECT_NE(log.find("[JS] deep link not opened\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[openBrowser] https://example.invalid/app/envelope/ENV-1\n"), std::string::npos) << log;
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_EQ(opened[0].rfind("1 " + authorize + "?", 0), 0u) << opened[0];
  EXPECT_EQ(opened[1], "1 https://example.invalid/app/envelope/ENV-1");
}

}  // namespace
