/*
 * Tests for the watcher that tells the page about printed PDFs in the two queue folders. Each test
 * points the handler at a temporary base folder with useBase and starts it with start(). It then
 * changes files and drives the main queue until the wanted page calls have run. The handler's
 * scripts are recorded by the web view and replayed in a JavaScript engine, so the assertions
 * compare what the page would really receive. Log lines are read from captured standard error. A
 * sentinel job finished last marks the point by which every earlier event has been handled.
 */
#include "documents/start_file_watcher_handler.h"
#include "documents/queue_folder_entry.h"
#include "support/main_queue.h"
#include "support/page_runner.h"
#include "support/recording_web_view.h"
#include "support/stderr_capture.h"
#include "support/test_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

namespace fs = std::filesystem;

namespace {

// One call the page received: the path and the folder label, compared as a pair in EXPECT_EQ.
struct Call {
  std::string path;
  std::string label;
  bool operator==(const Call&) const = default;
};

// Lets googletest print a mismatching call as "(path, label)".
std::ostream& operator<<(std::ostream& out, const Call& c) { return out << "(" << c.path << ", " << c.label << ")"; }

// Runs each script in a JavaScript engine against a page object that records
// what its _onNewPrintedFile receives: what the page would really see.
std::vector<Call> callsSeenByPage(const std::vector<std::string>& scripts) {
  // The stub defines only window.inkora._onNewPrintedFile. Each call pushes [path, label] onto
  // calls, so scripts that reach the function leave a record in order.
  PageRunner page("var calls = []; var window = {inkora: {_onNewPrintedFile: function (p, l) { calls.push([p, l]); }}};");
  // A failing script is reported, and the remaining scripts still run.
  for (const std::string& script : scripts) EXPECT_TRUE(page.run(script)) << "script error in: " << script;
  std::vector<Call> calls;
  // Results come back as text, so the array length is parsed with stoi.
  int count = std::stoi(page.text("calls.length"));
  for (int i = 0; i < count; ++i) {
    std::string at = "calls[" + std::to_string(i) + "]";
    // Path and label are read back after JavaScript has parsed the script's string literals, so
    // any escaping the handler does is undone exactly as in the page.
    calls.push_back({page.text(at + "[0]"), page.text(at + "[1]")});
  }
  return calls;
}

// The messages in captured standard error (where every application log line
// is echoed), without the time and program prefix of each line.
std::vector<std::string> messagesIn(const std::string& text) {
  // Everything up to and including the first "] " is dropped. A line with no "] " is kept whole.
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) {
    size_t mark = line.find("] ");
    out.push_back(mark == std::string::npos ? line : line.substr(mark + 2));
  }
  return out;
}

class StartFileWatcherTest : public ::testing::Test {
 protected:
  // Capture starts first so that nothing the handler logs is missed. useBase sets the output
  // folder variable the handler reads at start, and the recording view receives the page calls.
  void SetUp() override {
    capture_ = std::make_unique<StderrCapture>(dir_ / "stderr.txt");
    useBase(dir_ / "out" / "Inkora Print");
    handler_->setWebView(view_);
  }
  // The handler goes before the capture, so whatever it writes while being destroyed still lands
  // in the captured file.
  void TearDown() override {
    handler_.reset();
    capture_.reset();
  }
  // Tests that call this again do so before start(), because the folders are taken when the
  // watcher starts.
  void useBase(const fs::path& base) {
    base_ = base;
    sign_ = base / "sign-myself";
    request_ = base / "request-signature";
    setenv("INKORA_OUTPUT_DIR", base.c_str(), 1);
  }
  // An empty script value stands for the page's startFileWatcher message.
  void start() { handler_->didReceiveScriptMessage(platform::ScriptValue{}); }

  // Rebuilt from every script recorded so far on each call, so counts always cover the whole test.
  std::vector<Call> calls() { return callsSeenByPage(view_->scripts); }
  // Counts exact path matches only; a file in another folder with the same name is not counted.
  size_t callsFor(const fs::path& path) {
    auto all = calls();
    return static_cast<size_t>(std::count_if(all.begin(), all.end(), [&](const Call& c) { return c.path == path; }));
  }
  // How the printer ends a job: written under a ".tmp" name, then renamed.
  static void finishJob(const fs::path& finalPath) {
    // The announcement comes from this rename. A file written under its final name is not
    // announced (see OnlyARenameOfAFileToAPdfNameIsAnnounced).
    fs::path temporary = finalPath.string() + ".tmp";
    std::ofstream(temporary) << "%PDF-1.4\n";
    fs::rename(temporary, finalPath);
  }
  // A job whose announcement proves that every earlier event has been handled.
  void finishSentinel(const fs::path& folder) {
    finishJob(folder / "sentinel.pdf");
    // Waits for exactly one call for sentinel.pdf, so each test finishes a sentinel at most once
    // per folder.
    ASSERT_TRUE(PumpMainQueueUntil([&] { return callsFor(folder / "sentinel.pdf") == 1; }))
        << "sentinel never announced";
  }
  // Counts whole messages that are equal, not lines that contain the text.
  size_t linesEqual(const std::string& message) {
    auto all = messagesIn(capture_->textSoFar());
    return static_cast<size_t>(std::count(all.begin(), all.end(), message));
  }

  TempDir tmp_;
  // Members are built in declaration order, so tmp_ must stay above dir_, which is read from it.
  const fs::path dir_ = tmp_.path();
  fs::path base_, sign_, request_;
  std::unique_ptr<StderrCapture> capture_;
  std::shared_ptr<RecordingWebView> view_ = std::make_shared<RecordingWebView>();
  std::unique_ptr<StartFileWatcherHandler> handler_ = std::make_unique<StartFileWatcherHandler>();
};

// Writes in place with no rename, so the live watcher does not announce the file.
void touch(const fs::path& path) { std::ofstream(path) << "x"; }

TEST_F(StartFileWatcherTest, InitialScanAnnouncesPdfEntriesSignMyselfFirst) {
  fs::create_directories(sign_ / "x.pdf");  // a folder: its type is not examined
  fs::create_directories(request_ / "sub");
  touch(sign_ / "A.PDF");
  touch(sign_ / "job_3.pdf.tmp");
  touch(sign_ / "notes.txt");
  touch(sign_ / "pdf");
  touch(request_ / "r.pdf");
  touch(request_ / "sub" / "deep.pdf");  // sub-folders are not entered
  // A dangling link named .pdf is still expected to be announced: entries are matched by name, not
  // opened.
  fs::create_symlink(dir_ / "nowhere", request_ / "link.pdf");

  start();
  // start() only queues the page calls; they run once the main queue is pumped.
  EXPECT_TRUE(view_->scripts.empty()) << "page calls run only after the message was handled";
  ASSERT_TRUE(PumpMainQueueUntil([&] { return view_->scripts.size() >= 4; }));
  DrainMainQueue();

  // rfind at position 0 tests for a prefix. The first script must target a file in sign-myself and
  // must guard against a page without the function.
  EXPECT_EQ(view_->scripts[0].rfind("window.inkora && typeof window.inkora._onNewPrintedFile === 'function' && "
                                    "window.inkora._onNewPrintedFile('" + sign_.string() + "/",
                                    0),
            0u)
      << view_->scripts[0];
  std::vector<Call> got = calls();
  ASSERT_EQ(got.size(), 4u);
  // The first two calls must come from sign-myself and the last two from request-signature. Order
  // within a folder is not fixed, so each half is sorted.
  std::vector<Call> signFirst(got.begin(), got.begin() + 2), requestAfter(got.begin() + 2, got.end());
  auto byPath = [](const Call& l, const Call& r) { return l.path < r.path; };
  std::sort(signFirst.begin(), signFirst.end(), byPath);
  std::sort(requestAfter.begin(), requestAfter.end(), byPath);
  EXPECT_EQ(signFirst, (std::vector<Call>{{(sign_ / "A.PDF").string(), "sign_myself"},
                                          {(sign_ / "x.pdf").string(), "sign_myself"}}));
  EXPECT_EQ(requestAfter, (std::vector<Call>{{(request_ / "link.pdf").string(), "request_signature"},
                                             {(request_ / "r.pdf").string(), "request_signature"}}));

  // The .pdf match ignores case (A.PDF). job_3.pdf.tmp, notes.txt, pdf and sub/deep.pdf produce no
  // line.
  for (const char* line :
       {"[startFileWatcher] Existing file queued: sign-myself/A.PDF", "[startFileWatcher] Existing file queued: sign-myself/x.pdf",
        "[startFileWatcher] Existing file queued: request-signature/r.pdf",
        "[startFileWatcher] Existing file queued: request-signature/link.pdf"})
    EXPECT_EQ(linesEqual(line), 1u) << line;
  EXPECT_EQ(linesEqual("[startFileWatcher] Watching " + sign_.string() + " and " + request_.string()), 1u);
  EXPECT_EQ(linesEqual("[startFileWatcher] No existing PDF files found."), 0u);
}

TEST_F(StartFileWatcherTest, FirstStartMakesFoldersLaterStartsDoNothing) {
  // The base's parent is missing too, so the first start has to create more than one level.
  ASSERT_FALSE(fs::exists(base_.parent_path()));
  start();
  EXPECT_TRUE(fs::is_directory(sign_));
  EXPECT_TRUE(fs::is_directory(request_));
  EXPECT_EQ(linesEqual("[startFileWatcher] No existing PDF files found."), 1u);
  EXPECT_EQ(linesEqual("[startFileWatcher] Watching " + sign_.string() + " and " + request_.string()), 1u);

  auto linesBefore = messagesIn(capture_->textSoFar());
  // A second start neither rescans nor logs, and nothing reaches the page.
  touch(sign_ / "present.pdf");  // made in place: neither the stream nor a second scan announces it
  start();
  start();
  DrainMainQueue();
  EXPECT_EQ(messagesIn(capture_->textSoFar()), linesBefore);
  EXPECT_TRUE(view_->scripts.empty());
}

// The printed documents are the user's alone: every level the first start makes is 0700 whatever
// the umask; a base folder that already exists keeps its mode.
TEST_F(StartFileWatcherTest, FoldersItMakesAreTheOwnersAlone) {
  // A failed stat yields 0, so a folder that was never made fails against 0700.
  auto mode = [](const fs::path& p) {
    struct stat st {};
    return stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0u;
  };
  // Under umask 022 a default mkdir gives 0755. 0700 therefore shows that the mode is set
  // explicitly.
  const mode_t before = umask(022);
  start();
  EXPECT_EQ(mode(base_), 0700u);
  EXPECT_EQ(mode(sign_), 0700u);
  EXPECT_EQ(mode(request_), 0700u);
  // "out", made only because start() needed it, is also 0700.
  EXPECT_EQ(mode(base_.parent_path()), 0700u);
  umask(before);
}

TEST_F(StartFileWatcherTest, AnExistingBaseFolderKeepsItsMode) {
  fs::create_directories(base_);
  // 0751 is kept on the existing base, while the new sign-myself gets 0700.
  ASSERT_EQ(chmod(base_.c_str(), 0751), 0);
  start();
  struct stat st {};
  ASSERT_EQ(stat(base_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0751u);
  ASSERT_EQ(stat(sign_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST_F(StartFileWatcherTest, UnusableOutputFolderDoesNotFailTheStart) {
  touch(dir_ / "plain-file");
  // The base sits under a plain file, so every folder creation and scan fails with "Not a
  // directory".
  useBase(dir_ / "plain-file" / "base");
  start();
  for (const fs::path& folder : {sign_, request_})
    EXPECT_EQ(linesEqual("[startFileWatcher] Cannot scan directory " + folder.string() + ": Not a directory"), 1u)
        << folder;
  EXPECT_EQ(linesEqual("[startFileWatcher] No existing PDF files found."), 1u);
  auto all = messagesIn(capture_->textSoFar());
  // The reason after the colon comes from the system, so only the prefix is matched.
  std::string cannotWatch = "[startFileWatcher] Cannot watch " + sign_.string() + " and " + request_.string() + ": ";
  EXPECT_EQ(std::count_if(all.begin(), all.end(), [&](const std::string& l) { return l.rfind(cannotWatch, 0) == 0; }),
            1);
  EXPECT_EQ(std::count_if(all.begin(), all.end(),
                          [](const std::string& l) { return l.rfind("[startFileWatcher] Watching", 0) == 0; }),
            0);

  // The handler still announces, and a later start is still refused.
  handler_->notifyFile("/elsewhere/request-signature/x.pdf");
  // Refused even though watching failed: the snapshot in all must stay unchanged.
  start();
  ASSERT_TRUE(PumpMainQueueUntil([&] { return !view_->scripts.empty(); }));
  // The label follows the parent folder's name, "request-signature" → "request_signature", even
  // for a path outside the base.
  EXPECT_EQ(calls(), (std::vector<Call>{{"/elsewhere/request-signature/x.pdf", "request_signature"}}));
  EXPECT_EQ(messagesIn(capture_->textSoFar()), all);
}

// The user made a queue folder a link to a folder of their own; the printer
// refuses that link, and the page hears of nothing in it, whether the link was
// there at the start or took a watched folder's place. Once a folder is back in
// its place, that folder is watched.
TEST_F(StartFileWatcherTest, AQueueFolderThatIsALinkIsNeverLookedInto) {
  const fs::path documents = dir_ / "Documents", pictures = dir_ / "Pictures";
  const std::string isALink = ": A symbolic link, not a folder";
  // sign-myself becomes a link to Documents before the start; only the scan-failure line appears
  // for it.
  MakeQueueFolderALink(sign_, documents);
  fs::create_directories(request_);
  start();
  EXPECT_EQ(linesEqual("[startFileWatcher] Cannot scan directory " + sign_.string() + isALink), 1u);
  EXPECT_EQ(linesEqual("[startFileWatcher] No existing PDF files found."), 1u);
  // A job finished through the link target must never reach the page.
  finishJob(documents / "Later.pdf");

  fs::remove_all(request_);
  // request-signature is swapped for a link while watching. The wait holds until the watcher has
  // noticed and logged it once.
  MakeQueueFolderALink(request_, pictures);
  const std::string requestLine = "[startFileWatcher] Cannot scan directory " + request_.string() + isALink;
  ASSERT_TRUE(PumpMainQueueUntil([&] { return linesEqual(requestLine) == 1; }));
  finishJob(pictures / "Later.pdf");

  fs::remove(sign_);
  fs::create_directory(sign_);
  // Once sign-myself is a real folder again, the sentinel's announcement shows it is watched.
  // Neither Later.pdf appears.
  finishSentinel(sign_);
  DrainMainQueue();
  EXPECT_EQ(calls(), (std::vector<Call>{{(sign_ / "sentinel.pdf").string(), "sign_myself"}}));
  // The link is reported once per appearance, not again for later events.
  EXPECT_EQ(linesEqual("[startFileWatcher] Cannot scan directory " + sign_.string() + isALink), 1u);
  EXPECT_EQ(linesEqual(requestLine), 1u);
  EXPECT_TRUE(fs::is_symlink(request_));
}

// A queue folder that goes while the watcher runs is not made here again; the
// printer makes it at its next job. Whether that job's PDF is there before the
// folder is watched again or not, it and every later one reach the page once.
TEST_F(StartFileWatcherTest, AQueueFolderMadeAgainIsWatchedAgain) {
  start();
  fs::remove_all(sign_);
  const std::string gone = "[startFileWatcher] Cannot scan directory " + sign_.string() + ": No such file or directory";
  // The removal is noticed and logged once, and the watcher does not recreate the folder.
  ASSERT_TRUE(PumpMainQueueUntil([&] { return linesEqual(gone) == 1; }));
  EXPECT_FALSE(fs::exists(sign_)) << "only the first start makes the folders";
  // Recreated here so that every case starts with sign-myself present.
  fs::create_directory(sign_);

  struct Case {
    const char* label;
    std::function<void(const fs::path& first)> remake;  // the folder goes and is back with FIRST in it
  };
  const Case cases[] = {
      {"removed, made again as the printer does",
       [&](const fs::path& first) {
         // The PDF may be finished before or after watching resumes, so either the rescan or the
         // live event must announce it, and only once.
         fs::remove_all(sign_);
         fs::create_directory(sign_);
         finishJob(first);
       }},
      {"moved away, a folder moved in with the PDF in it",
       [&](const fs::path& first) {
         // For case 1 the old folder becomes "moved-first-1", so no name collides across cases.
         fs::rename(sign_, dir_ / ("moved-" + first.stem().string()));
         fs::create_directory(dir_ / "ready");
         // The rename happens in "ready", outside the queue. The new folder arrives already
         // holding the PDF, so only a rescan can find it.
         finishJob(dir_ / "ready" / first.filename());
         fs::rename(dir_ / "ready", sign_);
       }},
      {"the base folder removed and made again",
       [&](const fs::path& first) {
         // The whole base goes; both queue folders are made again, request-signature first.
         fs::remove_all(base_);
         fs::create_directories(request_);
         fs::create_directory(sign_);
         finishJob(first);
       }},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].label);
    const std::string n = std::to_string(i);
    const fs::path first = sign_ / ("first-" + n + ".pdf"), later = sign_ / ("later-" + n + ".pdf");
    const fs::path other = request_ / ("other-" + n + ".pdf"), last = sign_ / ("last-" + n + ".pdf");
    // Taken before remaking, so each case must add its own "Watching … again" line.
    const size_t watchedAgain = linesEqual("[startFileWatcher] Watching " + sign_.string() + " again");
    cases[i].remake(first);
    ASSERT_TRUE(PumpMainQueueUntil([&] { return callsFor(first) == 1; })) << "the PDF already there";
    finishJob(later);
    finishJob(other);
    // Announced after the others: any second call for them would have come by then.
    finishJob(last);
    ASSERT_TRUE(PumpMainQueueUntil([&] { return callsFor(last) == 1; }));
    DrainMainQueue();
    EXPECT_EQ(callsFor(first), 1u);
    EXPECT_EQ(callsFor(later), 1u);
    EXPECT_EQ(callsFor(other), 1u);
    EXPECT_GT(linesEqual("[startFileWatcher] Watching " + sign_.string() + " again"), watchedAgain);
  }
}

TEST_F(StartFileWatcherTest, JobEndAnnouncedOnceWithFullPathAndLabel) {
  start();
  // The log names only the file, while the page gets the full path.
  finishJob(request_ / "Report_1_20260101_120000.pdf");
  finishSentinel(sign_);
  DrainMainQueue();
  EXPECT_EQ(calls(), (std::vector<Call>{{(request_ / "Report_1_20260101_120000.pdf").string(), "request_signature"},
                                        {(sign_ / "sentinel.pdf").string(), "sign_myself"}}));
  EXPECT_EQ(linesEqual("[startFileWatcher] New file detected: Report_1_20260101_120000.pdf"), 1u);
}

TEST_F(StartFileWatcherTest, OnlyARenameOfAFileToAPdfNameIsAnnounced) {
  start();
  // direct.pdf and the folder renamed to folder.pdf are expected to stay silent. Only first.pdf's
  // rename, announced as second.pdf, reaches the page.
  touch(sign_ / "direct.pdf");  // created in place under its final name
  touch(sign_ / "first.pdf");
  fs::rename(sign_ / "first.pdf", sign_ / "second.pdf");
  fs::create_directory(sign_ / "folder");
  fs::rename(sign_ / "folder", sign_ / "folder.pdf");  // not a file
  finishSentinel(sign_);
  DrainMainQueue();
  EXPECT_EQ(calls(), (std::vector<Call>{{(sign_ / "second.pdf").string(), "sign_myself"},
                                        {(sign_ / "sentinel.pdf").string(), "sign_myself"}}));
}

TEST_F(StartFileWatcherTest, DeletedPathAnnouncedAgainButReplacedPathIsADuplicate) {
  fs::create_directories(sign_);
  touch(sign_ / "deleted.pdf");
  touch(sign_ / "replaced.pdf");
  start();
  // Both existing files are announced by the first scan before the changes below.
  ASSERT_TRUE(PumpMainQueueUntil([&] { return view_->scripts.size() == 2; }));

  fs::remove(sign_ / "deleted.pdf");
  // The removal makes the watcher forget deleted.pdf, so its new job is announced a second time.
  finishJob(sign_ / "deleted.pdf");
  // Renamed over the existing file with no removal event in between, so it is a duplicate and is
  // suppressed.
  finishJob(sign_ / "replaced.pdf");  // over the old file: no removal in between
  finishSentinel(sign_);
  DrainMainQueue();
  EXPECT_EQ(callsFor(sign_ / "deleted.pdf"), 2u);
  EXPECT_EQ(callsFor(sign_ / "replaced.pdf"), 1u);
  EXPECT_EQ(linesEqual("[startFileWatcher] Duplicate notification suppressed: replaced.pdf"), 1u);
  EXPECT_EQ(linesEqual("[startFileWatcher] Duplicate notification suppressed: deleted.pdf"), 0u);
}

TEST_F(StartFileWatcherTest, OnlyPdfsDirectlyInsideAQueueFolderAreAnnounced) {
  // Upload and deletion take only entries directly inside a queue folder; the page hears of no other.
  start();
  fs::create_directories(request_ / "sub");
  // The folder name differs from request-signature only in case and must not count as a queue
  // folder.
  fs::create_directories(request_ / "Request-Signature");
  fs::create_directories(sign_ / "sub");
  touch(dir_ / "outside.pdf");
  finishSentinel(request_);  // the new folders are watched by now
  finishJob(request_ / "sub" / "deep.pdf");
  finishJob(request_ / "Request-Signature" / "case.pdf");
  // A PDF moved in from outside the base into a sub-folder is also ignored.
  fs::rename(dir_ / "outside.pdf", sign_ / "sub" / "moved-in.pdf");
  finishJob(request_ / "after.pdf");
  ASSERT_TRUE(PumpMainQueueUntil([&] { return callsFor(request_ / "after.pdf") == 1; }));
  DrainMainQueue();
  // Only the two PDFs written directly in request-signature reach the page.
  EXPECT_EQ(calls(), (std::vector<Call>{{(request_ / "sentinel.pdf").string(), "request_signature"},
                                        {(request_ / "after.pdf").string(), "request_signature"}}));
}

TEST_F(StartFileWatcherTest, APageLoadedAgainHearsOfEveryPdfFromItsOwnStart) {
  fs::create_directories(sign_);
  touch(sign_ / "before.pdf");
  start();
  DrainMainQueue();
  ASSERT_EQ(callsFor(sign_ / "before.pdf"), 1u);
  start();  // the same page again: nothing
  DrainMainQueue();
  ASSERT_EQ(calls().size(), 1u);

  // After this, the next start belongs to a new page and lists everything again; before.pdf is
  // announced a second time.
  handler_->pageWillLoadAgain();
  // meanwhile.pdf must be announced once, though both its rename event and the new listing could
  // report it.
  finishJob(request_ / "meanwhile.pdf");  // while no page listens: in the new page's listing
  start();                                // the new page
  finishJob(sign_ / "after.pdf");
  ASSERT_TRUE(PumpMainQueueUntil([&] { return callsFor(sign_ / "after.pdf") == 1; }));
  // However the rename's event met the new start, the file is announced once.
  finishSentinel(request_);
  DrainMainQueue();
  EXPECT_EQ(callsFor(sign_ / "before.pdf"), 2u);
  EXPECT_EQ(callsFor(request_ / "meanwhile.pdf"), 1u);
  EXPECT_EQ(callsFor(sign_ / "after.pdf"), 1u);
  // A repeated start from the reloaded page announces nothing.
  start();  // and that page once more: nothing
  DrainMainQueue();
  EXPECT_EQ(callsFor(sign_ / "before.pdf"), 2u);
}

TEST_F(StartFileWatcherTest, ABaseFolderLinkRePointedKeepsTheFoldersOfTheStart) {
  // The printer resolves the base folder at its start and keeps writing there.
  const fs::path first = dir_ / "first", second = dir_ / "second", link = dir_ / "base-link";
  fs::create_directories(first / "sign-myself");
  fs::create_directories(second / "sign-myself");
  fs::create_directories(second / "request-signature");
  fs::create_directory_symlink(first, link);
  useBase(link);
  start();
  // The watcher stays on the folders "first" resolved to at start.
  finishJob(first / "sign-myself" / "a.pdf");
  // On failure, the lambda lists every path the page was given.
  ASSERT_TRUE(PumpMainQueueUntil([&] { return callsFor(first / "sign-myself" / "a.pdf") == 1; })) << [&] {
    std::string out;
    for (const Call& c : calls()) out += c.path + "\n";
    return out;
  }();

  fs::remove(link);
  // The link now leads to "second", yet jobs written under "first" keep being announced.
  fs::create_directory_symlink(second, link);
  finishJob(first / "sign-myself" / "b.pdf");
  ASSERT_TRUE(PumpMainQueueUntil([&] { return callsFor(first / "sign-myself" / "b.pdf") == 1; }));
  const std::string moved = "[startFileWatcher] " + link.string() + " now leads to " + second.string() +
                            "; printed files are still written to and shown from " + first.string() +
                            " until Inkora Print starts again.";
  EXPECT_EQ(linesEqual(moved), 1u) << capture_->textSoFar();
  // Said once for the place it leads to, not for every document.
  finishJob(first / "sign-myself" / "c.pdf");
  ASSERT_TRUE(PumpMainQueueUntil([&] { return callsFor(first / "sign-myself" / "c.pdf") == 1; }));
  // The re-pointing is reported only once, not again with c.pdf.
  EXPECT_EQ(linesEqual(moved), 1u);
  // What the page was told of, it can upload and delete.
  std::string why;
  // Entry lookup, which upload and delete use, accepts the start-time folders and rejects files in
  // the new target.
  EXPECT_TRUE(QueueFolderEntry::find((first / "sign-myself" / "b.pdf").string(), &why).has_value()) << why;
  touch(second / "sign-myself" / "there.pdf");
  EXPECT_FALSE(QueueFolderEntry::find((second / "sign-myself" / "there.pdf").string()).has_value());
}

TEST_F(StartFileWatcherTest, QuotesBackslashesAndLineBreaksReachThePageUnchanged) {
  // The base name holds a quote, a backslash, a double quote, a newline and a carriage return, and
  // each must survive the script literal.
  useBase(dir_ / "Bob's \\ \"out\"\nnext\rline");
  fs::create_directories(request_);
  const fs::path scanned = request_ / "it's \\a\\\\b\n\r\t'.pdf";
  touch(scanned);
  start();
  const fs::path live = sign_ / "l'ive\\\n.pdf";
  finishJob(live);
  // One script comes from the scan and one from the live rename.
  ASSERT_TRUE(PumpMainQueueUntil([&] { return view_->scripts.size() == 2; }));
  DrainMainQueue();
  EXPECT_EQ(calls(), (std::vector<Call>{{scanned.string(), "request_signature"}, {live.string(), "sign_myself"}}));
}

TEST_F(StartFileWatcherTest, PathsThatAreNotUtf8AreLoggedOnceAndSkipped) {
  fs::create_directories(sign_);
  touch(sign_ / "good.pdf");
  touch(sign_ / "Büro.pdf");
  // This name and the live one are not valid UTF-8; each is logged once with the bad byte escaped
  // and is never sent.
  touch(sign_ / "bad\xFF.pdf");
  start();
  const fs::path live = request_ / "live \xC3(.pdf";
  finishJob(live);
  finishSentinel(request_);
  DrainMainQueue();
  std::vector<Call> got = calls();
  // Only the two scanned names are sorted, since scan order within a folder is not fixed.
  std::sort(got.begin(), got.begin() + 2, [](const Call& l, const Call& r) { return l.path < r.path; });
  EXPECT_EQ(got, (std::vector<Call>{{(sign_ / "Büro.pdf").string(), "sign_myself"},
                                    {(sign_ / "good.pdf").string(), "sign_myself"},
                                    {(request_ / "sentinel.pdf").string(), "request_signature"}}));
  const std::string skipped = "[startFileWatcher] Skipped a file whose path is not UTF-8: ";
  EXPECT_EQ(linesEqual(skipped + sign_.string() + "/bad\\xFF.pdf"), 1u);
  EXPECT_EQ(linesEqual(skipped + request_.string() + "/live \\xC3(.pdf"), 1u);
  auto all = messagesIn(capture_->textSoFar());
  EXPECT_EQ(std::count_if(all.begin(), all.end(), [&](const std::string& l) { return l.rfind(skipped, 0) == 0; }), 2);
  // No raw invalid byte reaches the log.
  EXPECT_EQ(std::count_if(all.begin(), all.end(), [](const std::string& l) { return l.find('\xFF') != l.npos; }), 0);
  EXPECT_EQ(linesEqual("[startFileWatcher] Existing file queued: sign-myself/good.pdf"), 1u);
}

TEST_F(StartFileWatcherTest, EventMarksAreTestedIsFileThenRemovedThenRenamed) {
  start();
  touch(sign_ / "real.pdf");
  touch(sign_ / "file.tmp");
  fs::create_directory(sign_ / "dir.pdf");
  using namespace platform;
  const std::string real = (sign_ / "real.pdf").string();
  // Created and Modified alone announce nothing. A directory, a non-PDF and a path with no file
  // behind it are skipped. Removed wins over Renamed in the same mark.
  const std::pair<std::string, uint32_t> batch[] = {
      {(sign_ / "dir.pdf").string(), kFileEventItemRenamed | kFileEventItemIsDir},  // not a file
      {(sign_ / "file.tmp").string(), kFileEventItemRenamed | kFileEventItemIsFile},
      {(sign_ / "missing.pdf").string(), kFileEventItemRenamed | kFileEventItemIsFile},
      {real, kFileEventItemCreated | kFileEventItemIsFile},
      {real, kFileEventItemModified | kFileEventItemIsFile},
      {real, kFileEventItemRenamed | kFileEventItemIsFile},                          // announced
      {real, kFileEventItemRemoved | kFileEventItemRenamed | kFileEventItemIsFile},  // forgotten only
      {real, kFileEventItemRenamed | kFileEventItemIsFile},                          // announced again
  };
  std::vector<std::string> paths;
  std::vector<uint32_t> flags;
  for (const auto& [path, mark] : batch) {
    paths.push_back(path);
    flags.push_back(mark);
  }
  // Feeds the batch straight to the handler's event callback, bypassing the real stream, so the
  // order of marks is exact.
  FileWatcherEventCallback(handler_.get(), paths.size(), paths, flags);
  DrainMainQueue();
  // Two announcements and no duplicate line: the removal in between made the path new again.
  EXPECT_EQ(calls(), (std::vector<Call>{{real, "sign_myself"}, {real, "sign_myself"}}));
  EXPECT_EQ(linesEqual("[startFileWatcher] New file detected: real.pdf"), 2u);
  EXPECT_EQ(linesEqual("[startFileWatcher] Duplicate notification suppressed: real.pdf"), 0u);
}

TEST_F(StartFileWatcherTest, PageCallDroppedWhenWebViewIsGone) {
  // Counts outside the view, so that a call made on a view kept alive by the
  // queued task would still be seen after the view is gone.
  struct CountingWebView : platform::WebView {
    // The counter lives outside the view, so a call is counted even if the view object is already
    // gone.
    int* count;
    explicit CountingWebView(int* c) : count(c) {}
    void evaluateJavaScript(const std::string&, platform::JavaScriptCompletion) override { ++*count; }
  };
  int evaluated = 0;
  auto counting = std::make_shared<CountingWebView>(&evaluated);
  start();
  // Replaces the recording view after start(), so only the notifyFile call below uses this one.
  handler_->setWebView(counting);
  handler_->notifyFile((sign_ / "a.pdf").string());
  std::weak_ptr<CountingWebView> weak = counting;
  // The test's pointer was the last strong reference; the queued task must not keep the view alive
  // or call it.
  counting.reset();
  DrainMainQueue();
  EXPECT_TRUE(weak.expired());
  // The queued task ran and dropped the call instead of evaluating it.
  EXPECT_EQ(evaluated, 0);
}

}  // namespace
