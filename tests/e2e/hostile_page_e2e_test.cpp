// The real application under Xvfb with a page of the test's own that behaves
// as a hostile one would: it tries to leave for a local HTTP server in every
// way a page can, posts messages nested a million levels deep, and posts a PDF
// to a queue's raw socket port.
#include "support/app_session.h"
#include "support/pdf_fixtures.h"
#include "support/port_lock.h"
#include "support/print_client.h"
#include "support/test_http_server.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The page's steps, one every 100 ms, then a report; a page that has gone
// (or was replaced by another) never reports.
std::string pageWithSteps(const std::string& body, const std::string& steps) {
  return "<!DOCTYPE html><html><head><meta charset=\"utf-8\"></head><body>" + body +
         "<script>"
         "function log(text) { window.webkit.messageHandlers.log.postMessage(String(text)); }"
         "var steps = [" + steps + "];"
         "steps.forEach(function (step, i) { setTimeout(step, 100 * (i + 1)); });"
         "setTimeout(function () {"
         "  log('still here at ' + location.href);"
         "  window.webkit.messageHandlers.startFileWatcher.postMessage('');"
         "}, 100 * steps.length + 1500);"
         "</script></body></html>";
}

// Runs the application with a page of the test's own made of BODY and STEPS;
// true once the page has reported.
bool pageReported(AppSession& app, const std::string& body, const std::string& steps) {
  app.useOwnBundle();
  app.writeBundleFile("ui/index.html", pageWithSteps(body, steps));
  app.start();
  return app.waitForLog("[JS] still here at file://", 60s);
}

mode_t modeOf(const fs::path& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

TEST(HostilePageE2E, NavigationsToAnotherPlaceAreRefusedAndThePageIsStillServed) {
  PortLock ports;
  TestHttpServer server;
  server.setDefaultReply({200, "OK", {{"Content-Type", "text/html"}},
                          "<script>window.webkit.messageHandlers.log.postMessage('foreign page')</script>", 0ms,
                          false});
  const std::string elsewhere = server.url("/");
  AppSession app;
  app.useOwnBundle();
  app.writeBundleFile(
      "ui/index.html",
      pageWithSteps("<iframe name=\"side\"></iframe>"
                    "<a id=\"framed\" href=\"" + elsewhere + "link-in-frame\" target=\"side\">framed</a>"
                    "<a id=\"blank\" href=\"" + elsewhere + "link-new-window\" target=\"_blank\">new</a>"
                    "<form id=\"form\" action=\"" + elsewhere + "form\" method=\"post\">"
                    "<input name=\"field\" value=\"x\"></form>",
                    "function () { var f = document.createElement('iframe'); f.src = '" + elsewhere + "iframe';"
                    "  document.body.appendChild(f); },"
                    "function () { document.getElementById('framed').click(); },"
                    "function () { document.getElementById('blank').click(); },"
                    "function () { window.open('" + elsewhere + "window-open'); },"
                    "function () { document.getElementById('form').submit(); },"
                    "function () { location.href = '" + elsewhere + "location'; },"
                    "function () { location.replace('data:text/html,<p>replaced</p>'); }"));
  app.start();
  ASSERT_TRUE(app.waitForLog("[JS] still here at file://")) << app.diagnostics();
  ASSERT_TRUE(app.waitForLog("[startFileWatcher] Watching ")) << app.diagnostics();
  EXPECT_EQ(server.requestCount(), 0u);
  for (const RecordedRequest& request : server.requests()) ADD_FAILURE() << request.method << " " << request.target;
  std::string log = app.logText();
  EXPECT_NE(log.find("[JS] still here at file://" + (app.bundleDir() / "ui").string() + "/\n"), std::string::npos)
      << log;
  EXPECT_EQ(log.find("foreign page"), std::string::npos);

  // The log holds the names of the user's documents: it is the user's alone.
  EXPECT_EQ(modeOf(app.logPath().parent_path()), 0700u);
  EXPECT_EQ(modeOf(app.logPath()), 0600u);
}

// A ui/ that links to a page outside it (as one who may write to the bundle
// could make it): that page would clear the printed files. Neither in a frame
// nor as the page is it loaded, and nothing it would post is served; a link to
// one of ui/'s own files still loads.
TEST(HostilePageE2E, LinksInThePageFolderToPagesOutsideItAreNotFollowed) {
  PortLock ports;
  AppSession app;
  app.useOwnBundle();
  const fs::path ui = app.bundleDir() / "ui";
  const fs::path outside = app.root() / "outside";
  fs::create_directories(outside);
  WriteFile(outside / "page.html",
            "<script>"
            "window.webkit.messageHandlers.log.postMessage('outside page ran at ' + location.href);"
            "window.webkit.messageHandlers.clearPrintedFiles.postMessage('');"
            "</script>");
  app.writeBundleFile("ui/own.html",
                      "<script>window.webkit.messageHandlers.log.postMessage('own frame ran')</script>");
  fs::create_symlink(outside / "page.html", ui / "outside.html");
  fs::create_symlink(outside, ui / "outside-folder");
  fs::create_symlink("own.html", ui / "own-link.html");
  app.writeBundleFile(
      "ui/index.html",
      pageWithSteps("<iframe src=\"outside.html\"></iframe><iframe src=\"own-link.html\"></iframe>",
                    "function () { var f = document.createElement('iframe'); f.src = 'outside-folder/page.html';"
                    "  document.body.appendChild(f); },"
                    "function () { location.href = 'outside.html'; }"));
  const fs::path kept = app.outputDir() / "sign-myself" / "Kept_1_20250301_091500.pdf";
  fs::create_directories(kept.parent_path());
  WriteFile(kept, SmallPdf("kept"));

  app.start();
  ASSERT_TRUE(app.waitForLog("[JS] still here at file://")) << app.diagnostics();
  ASSERT_TRUE(app.waitForLog("[startFileWatcher] Watching ")) << app.diagnostics();
  std::string log = app.logText();
  EXPECT_NE(log.find("[JS] own frame ran\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[JS] still here at file://" + ui.string() + "/\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("outside page ran"), std::string::npos) << log;
  EXPECT_EQ(log.find("[clearPrintedFiles]"), std::string::npos) << log;
  EXPECT_TRUE(fs::exists(kept));
}

TEST(HostilePageE2E, MessagesNestedAMillionLevelsDeepCrashNothing) {
  PortLock ports;
  AppSession app;
  // As JSON text (the upload's body) and as posted values, arrays and objects.
  ASSERT_TRUE(pageReported(app, "",
                                "function () {"
                                "  window.webkit.messageHandlers.uploadPrintedFile.postMessage("
                                "      '['.repeat(1000000) + ']'.repeat(1000000));"
                                "  window.webkit.messageHandlers.uploadPrintedFile.postMessage("
                                "      '{\"a\":'.repeat(1000000) + '{}' + '}'.repeat(1000000));"
                                "  log('deep texts posted');"
                                "},"
                                "function () {"
                                "  var arrays = [], objects = {};"
                                "  for (var i = 0; i < 1000000; ++i) { arrays = [arrays]; objects = {a: objects}; }"
                                "  [arrays, objects].forEach(function (value) {"
                                "    ['uploadPrintedFile', 'log'].forEach(function (name) {"
                                "      try { window.webkit.messageHandlers[name].postMessage(value); }"
                                "      catch (e) { log('post to ' + name + ' refused: ' + e); }"
                                "    });"
                                "  });"
                                "  log('deep values posted');"
                                "}")) << app.diagnostics();
  std::string log = app.logText();
  EXPECT_NE(log.find("[JS] deep texts posted\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[JS] deep values posted\n"), std::string::npos) << log;
  size_t refused = 0;
  for (size_t at = 0; (at = log.find("] [uploadPrintedFile] Invalid message -- missing required field\n", at)) !=
                      std::string::npos;
       ++at)
    ++refused;
  EXPECT_EQ(refused, 2u) << "both texts count as text that does not parse";
  // The printer service runs in the same process: it still answers.
  EXPECT_TRUE(WaitForPrinter(20s)) << app.diagnostics();
  EXPECT_TRUE(app.running());
}

// Any page may send a request to a loopback port; the raw socket port takes it for no document.
TEST(HostilePageE2E, APagesPostToTheRawSocketPortPrintsNothing) {
  PortLock ports;
  AppSession app;
  ASSERT_TRUE(pageReported(app, "",
                                "function () {"
                                "  fetch('http://127.0.0.1:9100/', {mode: 'no-cors', method: 'POST',"
                                "         body: '%PDF-1.4\\n1 0 obj << >> endobj\\n%%EOF\\n'})"
                                "    .then(function () { log('post answered'); },"
                                "          function () { log('post failed'); });"
                                "}")) << app.diagnostics();
  EXPECT_TRUE(app.waitForStderr("[Printer Sign Myself (Inkora)] Socket print data refused: it does not begin with a "
                                "PDF document (first bytes \"POST / HTTP/1.1\\r\\n"))
      << app.diagnostics();
  EXPECT_TRUE(PdfNamesIn(app.outputDir() / "sign-myself").empty()) << app.diagnostics();
}

}  // namespace
