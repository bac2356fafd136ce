// The real application under Xvfb deletes printed files from its page: a job
// printed with ipptool is listed, its "Delete" action removes the file, a file
// that later takes the same path is announced again, and "Clear all", once
// confirmed, empties both queue folders but for a job still being written.
#include "support/app_session.h"
#include "support/page_driver.h"
#include "support/pdf_fixtures.h"
#include "support/port_lock.h"
#include "support/print_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Added to the page copy after its own scripts. It presses "Delete" on the first
// listing of a document named "delete-me..."; on a document named
// "clear-trigger..." it presses "Clear all", cancels, and presses it again and confirms.
constexpr const char* kDriverScript = R"((function () {
  var deleted = {};
  function say(text) { window.webkit.messageHandlers.log.postMessage('driver: ' + text); }
  new MutationObserver(function (changes) {
    changes.forEach(function (change) {
      change.addedNodes.forEach(function (node) {
        if (!node.dataset || !node.dataset.path) return;
        var path = node.dataset.path;
        var name = path.split('/').pop();
        if (name.indexOf('delete-me') === 0 && !deleted[path]) {
          deleted[path] = true;
          node.querySelector('.document-delete').click();
        } else if (name.indexOf('clear-trigger') === 0) {
          var confirmation = document.getElementById('clear-confirm');
          document.getElementById('clear-all').click();
          say('confirmation ' + (confirmation.hidden ? 'hidden' : 'shown'));
          document.getElementById('clear-cancel').click();
          say('after cancel ' + (confirmation.hidden ? 'hidden' : 'shown'));
          document.getElementById('clear-all').click();
          document.getElementById('clear-confirm-yes').click();
        }
      });
    });
  }).observe(document.getElementById('document-list'), { childList: true });
})();)";

size_t count(const std::vector<std::string>& messages, const std::string& message) {
  return static_cast<size_t>(std::count(messages.begin(), messages.end(), message));
}

std::set<std::string> namesIn(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

// Prints the document to the queue under the job name and returns the path of its PDF.
fs::path printAndWait(AppSession& app, const char* uri, const std::string& jobName, const fs::path& folder) {
  std::string problem;
  fs::path pdf = PrintAndWaitForPdf(uri, jobName, app.root() / "document.pdf", folder, &problem, 30s);
  if (pdf.empty()) ADD_FAILURE() << problem << app.diagnostics();
  return pdf;
}

// Starts the application with the driver in its page, ready to print the document.
void startWithDriver(AppSession& app, const std::string& documentText) {
  app.useOwnBundle();
  AddPageScript(app, "e2e-deletion.js", kDriverScript);
  WriteFile(app.root() / "document.pdf", SmallPdf(documentText));
  app.start();
  ASSERT_TRUE(app.waitForLog("[JS] Page ready")) << app.diagnostics();
  ASSERT_TRUE(app.waitForLog("[startFileWatcher] Watching ")) << app.diagnostics();
  ASSERT_TRUE(WaitForPrinter()) << app.diagnostics();
}

// Prints the job whose listing makes the driver press "Clear all", and waits
// until the clear has removed it; the job's path, or empty.
fs::path clearAllFromThePage(AppSession& app, const fs::path& request) {
  const fs::path trigger = printAndWait(app, kRequestUri, "clear-trigger", request);
  if (!trigger.empty() &&
      !app.waitForLog("[clearPrintedFiles] Deleted request-signature/" + trigger.filename().string(), 30s))
    ADD_FAILURE() << app.diagnostics();
  return trigger;
}

TEST(DeletionE2E, DeleteAndClearAllFromThePage) {
  PortLock ports;
  AppSession app;
  ASSERT_NO_FATAL_FAILURE(startWithDriver(app, "deletion end to end"));
  const fs::path sign = app.outputDir() / "sign-myself", request = app.outputDir() / "request-signature";

  // Delete: the page lists the job, its action removes the file.
  const fs::path printed = printAndWait(app, kSignUri, "delete-me", sign);
  ASSERT_FALSE(printed.empty());
  const std::string name = printed.filename().string();
  const std::string listed = "[JS] Printed document (sign_myself): " + printed.string();
  ASSERT_TRUE(app.waitForLog(listed, 30s)) << app.diagnostics();
  ASSERT_TRUE(app.waitForLog("[deletePrintedFile] Deleted " + name, 30s)) << app.diagnostics();
  EXPECT_TRUE(app.waitForLog("[JS] Delete requested: " + printed.string())) << app.diagnostics();
  EXPECT_FALSE(fs::exists(fs::symlink_status(printed)));

  // The same path taken again, as a job ends: written under ".tmp", then renamed.
  const size_t afterDelete = app.logText().size();
  const fs::path temporary = printed.string() + ".tmp";
  WriteFile(temporary, SmallPdf("the same name again"));
  fs::rename(temporary, printed);
  ASSERT_TRUE(app.waitForLog(listed, 30s, afterDelete)) << app.diagnostics();

  // Clear all: the job still being written stays, every PDF of both folders goes.
  const fs::path inProgress = sign / "clear-later_7_20260101_120000.pdf.tmp";
  WriteFile(inProgress, "%PDF-1.4\n");
  ASSERT_FALSE(clearAllFromThePage(app, request).empty());
  ASSERT_TRUE(app.waitForLog("[JS] Clear requested (2 listed)")) << app.diagnostics();

  std::vector<std::string> messages = app.logMessages();
  EXPECT_EQ(count(messages, listed), 2u) << app.diagnostics();
  EXPECT_EQ(count(messages, "[startFileWatcher] New file detected: " + name), 2u) << app.diagnostics();
  EXPECT_EQ(count(messages, "[deletePrintedFile] Deleted " + name), 1u);
  EXPECT_EQ(count(messages, "[clearPrintedFiles] Deleted sign-myself/" + name), 1u) << app.diagnostics();
  EXPECT_EQ(count(messages, "[JS] driver: confirmation shown"), 1u);
  EXPECT_EQ(count(messages, "[JS] driver: after cancel hidden"), 1u);
  EXPECT_EQ(count(messages, "[JS] Clear requested (2 listed)"), 1u) << "cancel must not clear";
  EXPECT_EQ(app.logText().find("Duplicate notification suppressed"), std::string::npos) << app.diagnostics();
  EXPECT_EQ(app.logText().find("Failed to delete"), std::string::npos) << app.diagnostics();

  EXPECT_EQ(namesIn(sign), std::set<std::string>{inProgress.filename().string()});
  EXPECT_TRUE(namesIn(request).empty());
}

// The user made the sign-myself folder a link to their own documents, which the
// printer refuses: the page lists none of them, and "Clear all" removes none.
TEST(DeletionE2E, ClearAllLeavesTheFilesBehindAQueueFolderLinkAlone) {
  PortLock ports;
  AppSession app;
  const fs::path sign = app.outputDir() / "sign-myself", request = app.outputDir() / "request-signature";
  const fs::path documents = app.home() / "Documents";
  MakeQueueFolderALink(sign, documents);
  const std::string before = TreeText(documents);
  ASSERT_NO_FATAL_FAILURE(startWithDriver(app, "a queue folder that is a link"));

  ASSERT_FALSE(clearAllFromThePage(app, request).empty());
  EXPECT_TRUE(app.waitForLog("[JS] Clear requested (1 listed)")) << app.diagnostics();

  std::vector<std::string> messages = app.logMessages();
  const std::string isALink = "Cannot scan directory " + sign.string() + ": A symbolic link, not a folder";
  EXPECT_EQ(count(messages, "[startFileWatcher] " + isALink), 1u) << app.diagnostics();
  EXPECT_EQ(count(messages, "[clearPrintedFiles] " + isALink), 1u) << app.diagnostics();
  EXPECT_EQ(app.logText().find("[JS] Printed document (sign_myself)"), std::string::npos) << app.diagnostics();
  EXPECT_EQ(TreeText(documents), before);
  EXPECT_TRUE(fs::is_symlink(sign));
}

}  // namespace
