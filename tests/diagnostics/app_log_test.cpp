#include "diagnostics/app_log.h"
#include "platform/file_contents.h"
#include "support/stderr_capture.h"
#include "support/test_files.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string readFile(const fs::path& path) { return platform::readFileContents(path).value_or(""); }

void drainLogQueue() {
  std::promise<void> done;
  AppLogQueue->async([&] { done.set_value(); });
  done.get_future().wait();
}

class AppLogTest : public ::testing::Test {
 protected:
  void SetUp() override { log_ = dir_.path() / "inkora-print.log"; }

  // The state launch leaves behind, for a log file that already has SIZE bytes.
  void openExisting(size_t size) {
    WriteFile(log_, std::string(size, 'x'));
    AppLogQueue = new platform::SerialQueue("com.mervane.inkoraprint.log");
    AppLogPath = log_.string();
    AppLogFile = fopen(AppLogPath.c_str(), "a");
    ASSERT_NE(AppLogFile, nullptr);
  }

  TempDir dir_;
  fs::path log_;
};

bool isTimeStampedLine(const std::string& line, const std::string& message) {
  // "[HH:MM:SS] message"
  return line.size() == 11 + message.size() && line[0] == '[' && line[3] == ':' && line[6] == ':' &&
         line[9] == ']' && line[10] == ' ' && line.substr(11) == message;
}

TEST_F(AppLogTest, LaunchWritesBannerThenTimeStampedLines) {
  appLogOpenInFolder((dir_.path() / "Library/Logs/InkoraPrint").string());
  AppLog("Bundle path: %s", "/opt/x");
  drainLogQueue();
  std::string text = readFile(dir_.path() / "Library/Logs/InkoraPrint/inkora-print.log");
  ASSERT_EQ(text.rfind("\n--- Inkora Tavrin started ", 0), 0u) << text;
  size_t bannerEnd = text.find(" ---\n");
  ASSERT_NE(bannerEnd, std::string::npos);
  // "YYYY-MM-DD HH:MM:SS" between the banner's words
  EXPECT_EQ(bannerEnd - std::string("\n--- Inkora Tavrin started ").size(), 19u);
  std::string line = text.substr(bannerEnd + 5);
  ASSERT_FALSE(line.empty());
  line.pop_back();
  EXPECT_TRUE(isTimeStampedLine(line, "Bundle path: /opt/x")) << line;
}

mode_t modeOf(const fs::path& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

TEST_F(AppLogTest, FolderAndFilesTheApplicationCreatesAreTheUsersAlone) {
  mode_t previous = umask(022);
  fs::path folder = dir_.path() / "Library/Logs/InkoraPrint";
  appLogOpenInFolder(folder.string());
  AppLog("one");
  drainLogQueue();
  EXPECT_EQ(modeOf(folder), 0700u);
  EXPECT_EQ(modeOf(folder / "inkora-print.log"), 0600u);
  // The file that a rotation begins is made the same way.
  WriteFile(folder / "filler", std::string(static_cast<size_t>(kAppLogRotateBytes), 'x'));
  std::ofstream(folder / "inkora-print.log", std::ios::app) << std::ifstream(folder / "filler").rdbuf();
  AppLog("two");
  AppLog("three");
  drainLogQueue();
  EXPECT_TRUE(fs::exists(folder / "inkora-print.log.1"));
  EXPECT_EQ(modeOf(folder / "inkora-print.log"), 0600u);
  EXPECT_NE(readFile(folder / "inkora-print.log").find("] three\n"), std::string::npos);
  umask(previous);
}

TEST_F(AppLogTest, ExistingFolderAndFileKeepTheirModesAndTheFileIsAppendedTo) {
  mode_t previous = umask(022);
  fs::create_directories(dir_.path() / "logs");
  fs::permissions(dir_.path() / "logs", fs::perms(0755));
  // At the limit already: the banner goes to its end, and the first line rotates it.
  WriteFile(dir_.path() / "logs/inkora-print.log", std::string(static_cast<size_t>(kAppLogRotateBytes), 'x'));
  fs::permissions(dir_.path() / "logs/inkora-print.log", fs::perms(0644));
  appLogOpenInFolder((dir_.path() / "logs").string());
  EXPECT_EQ(modeOf(dir_.path() / "logs"), 0755u);
  EXPECT_EQ(modeOf(dir_.path() / "logs/inkora-print.log"), 0644u);
  AppLog("after the banner");
  drainLogQueue();
  std::string rotated = readFile(dir_.path() / "logs/inkora-print.log.1");
  EXPECT_EQ(rotated.substr(0, static_cast<size_t>(kAppLogRotateBytes)), std::string(kAppLogRotateBytes, 'x'));
  EXPECT_NE(rotated.find("\n--- Inkora Tavrin started ", static_cast<size_t>(kAppLogRotateBytes)), std::string::npos);
  std::string current = readFile(dir_.path() / "logs/inkora-print.log");
  EXPECT_EQ(current.find("] after the banner\n"), 9u) << current;
  umask(previous);
}

TEST_F(AppLogTest, ALineThatFitsBelowTheLimitIsTakenWithoutRotation) {
  const size_t line = std::string("[00:00:00] next\n").size();
  openExisting(kAppLogRotateBytes - line);
  AppLog("next");
  drainLogQueue();
  EXPECT_FALSE(fs::exists(dir_.path() / "inkora-print.log.1"));
  EXPECT_EQ(fs::file_size(log_), static_cast<uintmax_t>(kAppLogRotateBytes));
}

TEST_F(AppLogTest, ALineThatWouldCarryTheFilePastTheLimitStartsTheNewFile) {
  const size_t line = std::string("[00:00:00] next\n").size();
  openExisting(kAppLogRotateBytes - line + 1);
  AppLog("next");
  drainLogQueue();
  EXPECT_EQ(fs::file_size(dir_.path() / "inkora-print.log.1"), kAppLogRotateBytes - line + 1);
  EXPECT_EQ(fs::file_size(log_), line);
}

TEST_F(AppLogTest, HowEverLongTheLinesTheFilesStayWithinTheLimit) {
  openExisting(0);
  const std::string huge(1u << 20, 'h');
  for (int i = 0; i < 500; ++i) AppLog("[httpGet] %d %s", i, huge.c_str());
  drainLogQueue();
  EXPECT_LE(fs::file_size(log_), static_cast<uintmax_t>(kAppLogRotateBytes));
  EXPECT_LE(fs::file_size(dir_.path() / "inkora-print.log.1"), static_cast<uintmax_t>(kAppLogRotateBytes));
  EXPECT_GE(fs::file_size(dir_.path() / "inkora-print.log.1"), static_cast<uintmax_t>(kAppLogRotateBytes) - 9000);
}

TEST_F(AppLogTest, AtLimitRotatesReplacingOldGenerationAndStartsNewFile) {
  WriteFile(dir_.path() / "inkora-print.log.1", std::string(10, 'x'));
  openExisting(kAppLogRotateBytes);
  AppLog("first of new file");
  AppLog("second");
  drainLogQueue();
  EXPECT_EQ(fs::file_size(dir_.path() / "inkora-print.log.1"), static_cast<uintmax_t>(kAppLogRotateBytes));
  std::istringstream lines(readFile(log_));
  std::string line;
  ASSERT_TRUE(std::getline(lines, line));
  EXPECT_TRUE(isTimeStampedLine(line, "first of new file")) << line;
  ASSERT_TRUE(std::getline(lines, line));
  EXPECT_TRUE(isTimeStampedLine(line, "second")) << line;
  EXPECT_FALSE(std::getline(lines, line));
  std::vector<fs::path> entries(fs::directory_iterator(dir_.path()), fs::directory_iterator{});
  EXPECT_EQ(entries.size(), 2u);
}

TEST_F(AppLogTest, PercentSignsAreKeptAndLineBreaksEscaped) {
  openExisting(0);
  const char* url = "https://x.test/a%20b?q=%s%d%n";
  StderrCapture capture(dir_.path() / "stderr");
  AppLog("[httpGet] GET %s", url);
  AppLog("[JS] %s", "two\nlines");
  drainLogQueue();
  std::string system = capture.text();
  EXPECT_NE(system.find(std::string("] [httpGet] GET ") + url + "\n"), std::string::npos) << system;
  EXPECT_NE(system.find("] [JS] two\\nlines\n"), std::string::npos) << system;
  EXPECT_NE(system.find(" diagnostics_log_tests["), std::string::npos) << system;  // program name
  std::string file = readFile(log_);
  EXPECT_NE(file.find(std::string("] [httpGet] GET ") + url + "\n["), std::string::npos) << file;
  EXPECT_TRUE(file.size() >= 6 && file.substr(file.size() - 18) == "] [JS] two\\nlines\n") << file;
}

TEST_F(AppLogTest, OutsideTextWritesOneLineWithItsControlsEscaped) {
  openExisting(0);
  const struct {
    std::string text;
    std::string logged;
  } cases[] = {
      {"id\n[01:02:03] forged", "id\\n[01:02:03] forged"},
      {"cr\rtab\tnul", "cr\\rtab\\tnul"},
      {"bell\abs\b", "bell\\x07bs\\x08"},
      {"esc\x1b[2J del\x7f", "esc\\x1B[2J del\\x7F"},
      {"next\xC2\x85line sep\xE2\x80\xA8para\xE2\x80\xA9", "next\\u0085line sep\\u2028para\\u2029"},
      {"bad \xff\xC3( utf-8", "bad \\xFF\\xC3( utf-8"},
      {"gr\xC3\xBC\xC3\x9F \xF0\x9F\x98\x80 back\\slash", "gr\xC3\xBC\xC3\x9F \xF0\x9F\x98\x80 back\\slash"},
  };
  StderrCapture capture(dir_.path() / "stderr");
  for (const auto& c : cases) AppLog("[JS] %.*s", static_cast<int>(c.text.size()), c.text.data());
  drainLogQueue();
  std::istringstream lines(readFile(log_));
  std::string line;
  for (const auto& c : cases) {
    ASSERT_TRUE(std::getline(lines, line));
    EXPECT_TRUE(isTimeStampedLine(line, "[JS] " + c.logged)) << line;
    EXPECT_NE(capture.text().find("] [JS] " + c.logged + "\n"), std::string::npos) << c.logged;
  }
  EXPECT_FALSE(std::getline(lines, line)) << line;
}

TEST_F(AppLogTest, AMessageOverTheBoundIsCutWithItsWholeLengthNoted) {
  openExisting(0);
  const std::string prefix = "[httpGet] GET ";
  const struct {
    const char* label;
    std::string text;
    std::string kept;  // after the prefix; "" for the whole text
    bool cut;
  } cases[] = {
      {"at the bound", std::string(kAppLogMessageLimitBytes - prefix.size(), 'u'), "", false},
      {"one over", std::string(kAppLogMessageLimitBytes - prefix.size() + 1, 'u'),
       std::string(kAppLogMessageLimitBytes - prefix.size(), 'u'), true},
      {"64 MiB", std::string(64u << 20, 'g'), std::string(kAppLogMessageLimitBytes - prefix.size(), 'g'), true},
      {"escapes past the bound", std::string(kAppLogMessageLimitBytes, '\x01'),
       [&] {
         std::string kept;
         while (kept.size() + 4 <= kAppLogMessageLimitBytes - prefix.size()) kept += "\\x01";
         return kept;
       }(),
       true},
      {"a sequence at the cut", std::string(kAppLogMessageLimitBytes - prefix.size() - 1, 'e') + "\xC3\xBC" + "rest",
       std::string(kAppLogMessageLimitBytes - prefix.size() - 1, 'e'), true},
  };
  for (const auto& c : cases) AppLog("[httpGet] GET %s", c.text.c_str());
  drainLogQueue();
  std::istringstream lines(readFile(log_));
  std::string line;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_TRUE(std::getline(lines, line));
    std::string expected = prefix + (c.kept.empty() ? c.text : c.kept);
    if (c.cut) expected += "... [cut: " + std::to_string(prefix.size() + c.text.size()) + " bytes in all]";
    EXPECT_TRUE(isTimeStampedLine(line, expected)) << line.substr(0, 100) << "..." << line.substr(line.size() - 60);
  }
}

TEST_F(AppLogTest, NoFileAtLaunchMeansSystemLogOnlyForTheWholeRun) {
  WriteFile(dir_.path() / "blocker", "x");  // a file where the log folder should be
  fs::path folder = dir_.path() / "blocker" / "Logs";
  StderrCapture capture(dir_.path() / "stderr");
  appLogOpenInFolder(folder.string());
  EXPECT_EQ(AppLogFile, nullptr);
  AppLog("still logged %d", 1);
  drainLogQueue();
  EXPECT_NE(capture.text().find("still logged 1\n"), std::string::npos);
  EXPECT_FALSE(fs::exists(folder));
}

TEST_F(AppLogTest, LinesFromManyThreadsKeepTheirOrderAndNoneIsLost) {
  openExisting(0);
  constexpr int kThreads = 8, kLines = 400;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) AppLog("thread %d line %d", t, i);
    });
  for (auto& thread : threads) thread.join();
  drainLogQueue();
  std::istringstream lines(readFile(log_));
  std::string line;
  std::vector<int> next(kThreads, 0);
  int total = 0;
  while (std::getline(lines, line)) {
    int t = -1, i = -1;
    ASSERT_EQ(sscanf(line.c_str() + 11, "thread %d line %d", &t, &i), 2) << line;
    EXPECT_EQ(i, next[t]) << line;
    next[t] = i + 1;
    ++total;
  }
  EXPECT_EQ(total, kThreads * kLines);
}

// A failed reopen after rotation needs a create that fails for root too: a
// tmpfs with no inode left for the new file, in a mount namespace of a child.
TEST_F(AppLogTest, FailedReopenStopsFileLinesButNotSystemLog) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, "size=8m,nr_inodes=2") != 0)
      _exit(77);
    openExisting(kAppLogRotateBytes);
    StderrCapture capture(dir_.path() / ".." / (dir_.path().filename().string() + ".stderr"));
    AppLog("lost from the file");
    AppLog("also lost");
    drainLogQueue();
    std::string system = capture.text();
    bool ok = AppLogFile == nullptr && !fs::exists(log_) &&
              fs::file_size(dir_.path() / "inkora-print.log.1") == static_cast<uintmax_t>(kAppLogRotateBytes) &&
              system.find("lost from the file\n") != std::string::npos &&
              system.find("also lost\n") != std::string::npos;
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  fs::remove(dir_.path().parent_path() / (dir_.path().filename().string() + ".stderr"));
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "needs a mount namespace";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
