// Printing to the running application: each job's PDF reaches the page once,
// with its full path and its folder's label.
#include "support/pdf_fixtures.h"
#include "support/print_client.h"
#include "support/app_session.h"
#include "support/port_lock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

// One print route per entry: how names the trace, folder is the queue folder where the job's PDF
// must appear, label is that folder's label in the page's log line, and print sends the job given
// the shared document, returning whether sending worked and filling the text shown on failure.
struct Job {
  const char* how;
  const char* folder;  // queue folder below the output folder
  const char* label;
  std::function<bool(const fs::path& document, std::string* output)> print;
};

// Counts only whole messages that are equal to message, so a longer line that merely contains it
// does not count, and a message logged twice gives 2.
size_t count(const std::vector<std::string>& messages, const std::string& message) {
  return static_cast<size_t>(std::count(messages.begin(), messages.end(), message));
}

TEST(WatcherE2E, EveryJobReachesThePageOnceWithPathAndLabel) {
  // Declared before app, so it outlives the session: locals are destroyed in reverse order of
  // declaration.
  PortLock ports;
  AppSession app;
  app.start({"--hidden"});
  // Both waits come before any job is sent, so no PDF can be written before the watcher has
  // started.
  ASSERT_TRUE(app.waitForLog("[startFileWatcher] Watching ")) << app.diagnostics();
  ASSERT_TRUE(WaitForPrinter()) << app.diagnostics();

  fs::path document = app.root() / "document.pdf";
  // The temporary stream is closed at the end of this statement, so the whole PDF is on disk
  // before any job reads it.
  std::ofstream(document, std::ios::binary) << SmallPdf("watcher end to end");
  // raw(port) builds a print function that ignores the document and output and sends a fresh PDF
  // whose text names the port, so the two raw jobs differ from each other and from the shared
  // document.
  auto raw = [](int port) {
    return [port](const fs::path&, std::string*) { return RawPrint(port, SmallPdf("raw " + std::to_string(port))); };
  };
  // Three jobs go to sign-myself and two to request-signature, mixing the two printing routes for
  // each folder.
  const Job jobs[] = {
      {"ipp sign myself", "sign-myself", "sign_myself",
       [](const fs::path& d, std::string* out) { return IppPrint(kSignUri, "watch-sign", d, out); }},
      {"ipp request signature", "request-signature", "request_signature",
       [](const fs::path& d, std::string* out) { return IppPrint(kRequestUri, "watch-request", d, out); }},
      {"raw 9100", "sign-myself", "sign_myself", raw(9100)},
      {"raw 9101", "request-signature", "request_signature", raw(9101)},
      // Last: once it is heard, any second call for the earlier jobs would have come.
      {"ipp sign myself again", "sign-myself", "sign_myself",
       [](const fs::path& d, std::string* out) { return IppPrint(kSignUri, "watch-last", d, out); }},
  };

  std::vector<std::pair<fs::path, std::string>> printed;
  for (const Job& job : jobs) {
    SCOPED_TRACE(job.how);
    std::string problem;
    // Yields the new PDF's path in the job's queue folder, or an empty path with the reason in
    // problem.
    fs::path path = PrintAndWaitForPdf(
        app.outputDir() / job.folder, [&](std::string* output) { return job.print(document, output); }, &problem);
    ASSERT_FALSE(path.empty()) << problem << app.diagnostics();
    // Each job's page message, with its exact path and label, must arrive before the next job is
    // sent; the first one missing stops the test.
    ASSERT_TRUE(app.waitForLog("[JS] Printed document (" + std::string(job.label) + "): " + path.string()))
        << app.diagnostics();
    printed.emplace_back(path, job.label);
  }

  // Read once, after the last job was heard, so any late duplicate for the earlier jobs is already
  // in the log.
  std::vector<std::string> messages = app.logMessages();
  for (const auto& [path, label] : printed) {
    // Each PDF is announced exactly once, never as printed again, and its filename was detected
    // exactly once by the watcher.
    EXPECT_EQ(count(messages, "[JS] Printed document (" + label + "): " + path.string()), 1u) << path;
    EXPECT_EQ(count(messages, "[JS] Printed document again (" + label + "): " + path.string()), 0u) << path;
    EXPECT_EQ(count(messages, "[startFileWatcher] New file detected: " + path.filename().string()), 1u) << path;
  }
  // Searches the whole log text, so any occurrence of the phrase fails the check.
  EXPECT_EQ(app.logText().find("Duplicate notification suppressed"), std::string::npos) << app.diagnostics();
  // The page heard nothing of the jobs' temporary names.
  EXPECT_EQ(app.logText().find(".tmp"), std::string::npos) << app.diagnostics();
}

// The printer makes a queue folder that was removed while the application runs
// again at its next job, and the base folder that the user made again after
// removing it; the page hears of every job printed there.
TEST(WatcherE2E, JobsInAQueueFolderMadeAgainReachThePage) {
  PortLock ports;
  AppSession app;
  app.start({"--hidden"});
  ASSERT_TRUE(app.waitForLog("[startFileWatcher] Watching ")) << app.diagnostics();
  ASSERT_TRUE(WaitForPrinter()) << app.diagnostics();
  // sign is the queue folder the steps remove; every job here goes to the sign URI, so its PDF is
  // expected there.
  const fs::path document = app.root() / "document.pdf", sign = app.outputDir() / "sign-myself";
  std::ofstream(document, std::ios::binary) << SmallPdf("made again");

  struct Step {
    const char* label;
    std::function<void()> before;
  };
  // before() runs ahead of each job: step 0 removes only the queue folder, step 1 changes nothing,
  // and step 2 removes the whole output folder.
  const Step steps[] = {
      {"the queue folder removed", [&] { fs::remove_all(sign); }},
      {"a later job", [] {}},
      {"the base folder removed and made again",
       [&] {
         fs::remove_all(app.outputDir());
         // Only the base folder comes back, not sign-myself, so the queue folder must be made
         // again when the next job is printed.
         fs::create_directory(app.outputDir());
       }},
  };
  std::vector<fs::path> printed;
  // The index makes each job name distinct: made-again-0, made-again-1, made-again-2.
  for (size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(steps[i].label);
    steps[i].before();
    std::string problem;
    // Waits up to 30 seconds for the job's PDF to appear in sign.
    const fs::path path = PrintAndWaitForPdf(kSignUri, "made-again-" + std::to_string(i), document, sign, &problem,
                                             std::chrono::seconds(30));
    ASSERT_FALSE(path.empty()) << problem << app.diagnostics();
    ASSERT_TRUE(app.waitForLog("[JS] Printed document (sign_myself): " + path.string())) << app.diagnostics();
    printed.push_back(path);
  }
  std::vector<std::string> messages = app.logMessages();
  for (const fs::path& path : printed)
    EXPECT_EQ(count(messages, "[JS] Printed document (sign_myself): " + path.string()), 1u) << path;
  // Steps 0 and 2 both take sign away and step 1 leaves it in place, so at least two "again" lines
  // are expected.
  EXPECT_GE(count(messages, "[startFileWatcher] Watching " + sign.string() + " again"), 2u) << app.diagnostics();
}

TEST(WatcherE2E, ABaseFolderLinkRePointedWhileRunningLeavesPageAndPrinterAgreeing) {
  PortLock ports;
  AppSession app;
  const fs::path first = app.root() / "first", second = app.root() / "second", link = app.root() / "base-link";
  fs::create_directories(first);
  // Before start, second already holds a sign-myself folder while first holds none.
  fs::create_directories(second / "sign-myself");
  fs::create_directory_symlink(first, link);
  // Set before start, so the output folder is the link as it leads at startup, which is first.
  app.setEnv("INKORA_OUTPUT_DIR", link.string());
  app.start({"--hidden"});
  ASSERT_TRUE(app.waitForLog("[startFileWatcher] Watching ")) << app.diagnostics();
  ASSERT_TRUE(WaitForPrinter()) << app.diagnostics();

  // Removing a symlink removes only the link and leaves first untouched; the link is then made to
  // lead to second while the application runs.
  fs::remove(link);
  fs::create_directory_symlink(second, link);
  fs::path document = app.root() / "document.pdf";
  std::ofstream(document, std::ios::binary) << SmallPdf("after the link moved");
  // The printer goes on writing where the link led when it started, and the page hears of it there.
  std::string problem;
  const fs::path path =
      PrintAndWaitForPdf(kSignUri, "link-moved", document, fs::canonical(first) / "sign-myself", &problem);
  ASSERT_FALSE(path.empty()) << problem << app.diagnostics();
  EXPECT_TRUE(app.waitForLog("[JS] Printed document (sign_myself): " + path.string())) << app.diagnostics();
  // The expected line names the link, the folder it now leads to, and the folder still in use, the
  // last two resolved with canonical.
  EXPECT_TRUE(app.waitForLog("[startFileWatcher] " + link.string() + " now leads to " +
                             fs::canonical(second).string() + "; printed files are still written to and shown from " +
                             fs::canonical(first).string() +
                             " until Inkora Print starts again."))
      << app.diagnostics();
}

}  // namespace
