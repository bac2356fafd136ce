// Deleting printed files against a real folder tree: which paths one
// "deletePrintedFile" takes, what a "clearPrintedFiles" removes, and that
// entries or folders swapped for links while a deletion runs never lead it
// outside the queue folders.
#include "documents/clear_printed_files_handler.h"
#include "documents/delete_printed_file_handler.h"
#include "support/stderr_capture.h"
#include "support/test_files.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <random>
#include <set>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using platform::ScriptValue;

namespace {

bool present(const fs::path& path) {
  std::error_code ignored;
  return fs::symlink_status(path, ignored).type() != fs::file_type::not_found;
}

void write(const fs::path& path, const std::string& content = "%PDF-1.4\n") {
  fs::create_directories(path.parent_path());
  WriteFile(path, content);
}

class DeletePrintedFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = temp_.path() / "base";
    sign_ = base_ / "sign-myself";
    request_ = base_ / "request-signature";
    outside_ = temp_.path() / "outside";
    for (const fs::path& folder : {sign_, request_, outside_}) fs::create_directories(folder);
    setenv("INKORA_OUTPUT_DIR", base_.c_str(), 1);
    capture_ = std::make_unique<StderrCapture>(temp_.path() / "stderr.txt");
  }
  void TearDown() override { capture_.reset(); }

  void deleteBody(const ScriptValue& body) { deleter_.didReceiveScriptMessage(body); }
  void deletePath(const std::string& path) { deleteBody(ScriptValue{ScriptValue::Kind::String, path}); }
  void clear() { clearer_.didReceiveScriptMessage(ScriptValue{}); }

  // The handlers' log lines so far, without the system log's prefix.
  std::vector<std::string> lines() {
    size_t from = 0;
    return linesFrom(from);
  }
  // Those written since the byte offset, which moves past them.
  std::vector<std::string> linesFrom(size_t& offset) {
    std::string text = capture_->textSoFar();
    std::istringstream in(text.substr(std::min(offset, text.size())));
    offset = text.size();
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) {
      for (const char* tag : {"[deletePrintedFile] ", "[clearPrintedFiles] "}) {
        size_t at = line.find(tag);
        if (at != std::string::npos) out.push_back(line.substr(at));
      }
    }
    return out;
  }

  TempDir temp_;
  fs::path base_, sign_, request_, outside_;
  std::unique_ptr<StderrCapture> capture_;
  DeletePrintedFileHandler deleter_;
  ClearPrintedFilesHandler clearer_;
};

// One path posted below the top folder; paths are relative to the top folder.
struct PathCase {
  const char* label;
  std::vector<std::string> files;  // written first
  std::string posted;
  std::vector<std::string> gone;  // must not exist afterwards
  std::vector<std::string> kept;  // must still exist
  std::string line;               // the one line expected
  std::function<void(const fs::path& top)> more = nullptr;  // further setup
};

TEST_F(DeletePrintedFilesTest, OnlyEntriesDirectlyInAQueueFolderAreRemoved) {
  // The queue folders themselves are reached through a link: both sides are compared resolved.
  fs::create_directory_symlink(base_, temp_.path() / "base-link");
  setenv("INKORA_OUTPUT_DIR", (temp_.path() / "base-link").c_str(), 1);
  const std::string deleted = "[deletePrintedFile] Deleted ", failed = "[deletePrintedFile] Failed to delete ";
  const std::string refused = ": Not an entry directly inside a queue folder";
  const PathCase cases[] = {
      {"sign-myself", {"base/sign-myself/a.pdf"}, "base/sign-myself/a.pdf", {"base/sign-myself/a.pdf"}, {},
       deleted + "a.pdf"},
      {"request-signature", {"base/request-signature/b.pdf"}, "base/request-signature/b.pdf",
       {"base/request-signature/b.pdf"}, {}, deleted + "b.pdf"},
      {"another extension", {"base/sign-myself/notes.txt"}, "base/sign-myself/notes.txt",
       {"base/sign-myself/notes.txt"}, {}, deleted + "notes.txt"},
      {"through the base folder's link", {"base/sign-myself/l.pdf"}, "base-link/sign-myself/l.pdf",
       {"base/sign-myself/l.pdf"}, {}, deleted + "l.pdf"},
      {"into a queue folder through ..", {"base/request-signature/c.pdf", "elsewhere/x"},
       "elsewhere/../base/sign-myself/../request-signature/c.pdf", {"base/request-signature/c.pdf"}, {},
       deleted + "c.pdf"},
      {"a folder named x.pdf, with all in it",
       {"base/sign-myself/x.pdf/inner.pdf", "base/sign-myself/x.pdf/sub/deeper/.hidden", "outside/dir/keep.txt"},
       "base/sign-myself/x.pdf", {"base/sign-myself/x.pdf"}, {"outside/dir/keep.txt"}, deleted + "x.pdf",
       [](const fs::path& top) {
         fs::create_directory_symlink(top / "outside/dir", top / "base/sign-myself/x.pdf/sub/to-outside");
         fs::create_symlink(top / "outside/dir/keep.txt", top / "base/sign-myself/x.pdf/keep-link.txt");
       }},
      {"a link to a file of the other queue folder: the file goes", {"base/request-signature/real.pdf"},
       "base/sign-myself/alias.pdf", {"base/request-signature/real.pdf"}, {"base/sign-myself/alias.pdf"},
       deleted + "alias.pdf",
       [](const fs::path& top) {
         fs::create_symlink(top / "base/request-signature/real.pdf", top / "base/sign-myself/alias.pdf");
       }},
      {"missing", {}, "base/sign-myself/none.pdf", {}, {}, failed + "none.pdf: No such file or directory"},
      {"in the base folder", {"base/top.pdf"}, "base/top.pdf", {}, {"base/top.pdf"}, failed + "top.pdf" + refused},
      {"a queue folder itself", {}, "base/sign-myself", {}, {"base/sign-myself"}, failed + "sign-myself" + refused},
      {"the base folder itself", {}, "base", {}, {"base/request-signature"}, failed + "base" + refused},
      {"in a sub-folder", {"base/sign-myself/sub/s.pdf"}, "base/sign-myself/sub/s.pdf", {},
       {"base/sign-myself/sub/s.pdf"}, failed + "s.pdf" + refused},
      {"out of a queue folder through ..", {"base/up.pdf"}, "base/sign-myself/../up.pdf", {}, {"base/up.pdf"},
       failed + "up.pdf" + refused},
      {"a link in a queue folder to an outside file", {"outside/secret.pdf"}, "base/request-signature/link.pdf", {},
       {"outside/secret.pdf", "base/request-signature/link.pdf"}, failed + "link.pdf" + refused,
       [](const fs::path& top) {
         fs::create_symlink(top / "outside/secret.pdf", top / "base/request-signature/link.pdf");
       }},
      {"a link in a queue folder to an outside folder", {"outside/folder/kept.pdf"}, "base/sign-myself/folder.pdf",
       {}, {"outside/folder/kept.pdf", "base/sign-myself/folder.pdf"}, failed + "folder.pdf" + refused,
       [](const fs::path& top) {
         fs::create_directory_symlink(top / "outside/folder", top / "base/sign-myself/folder.pdf");
       }},
      {"an embedded NUL", {"base/sign-myself/n.pdf"}, std::string("base/sign-myself/n.pdf\0/x", 25), {},
       {"base/sign-myself/n.pdf"}, failed + "x" + refused},
  };
  const fs::path top = temp_.path();
  size_t offset = 0;
  for (const PathCase& c : cases) {
    SCOPED_TRACE(c.label);
    for (const std::string& file : c.files) write(top / file);
    if (c.more) c.more(top);
    deletePath(top.string() + "/" + c.posted);
    EXPECT_EQ(linesFrom(offset), std::vector<std::string>{c.line});
    for (const std::string& path : c.gone) EXPECT_FALSE(present(top / path)) << path;
    for (const std::string& path : c.kept) EXPECT_TRUE(present(top / path)) << path;
  }
  EXPECT_EQ(ReadTextFile(outside_ / "dir/keep.txt"), "%PDF-1.4\n");
}

// The user made a queue folder a link to a folder of their own. The printer
// refuses that link; nothing here lists it, or removes anything through it.
TEST_F(DeletePrintedFilesTest, AQueueFolderThatIsALinkIsNeitherClearedNorDeletedThrough) {
  const fs::path documents = temp_.path() / "Documents";
  MakeQueueFolderALink(sign_, documents);
  write(request_ / "r.pdf");
  const std::string before = TreeText(documents);
  const std::string why = sign_.string() + ": A symbolic link, not a folder";

  clear();
  EXPECT_EQ(lines(), (std::vector<std::string>{"[clearPrintedFiles] Cannot scan directory " + why,
                                               "[clearPrintedFiles] Deleted request-signature/r.pdf"}));
  size_t offset = capture_->textSoFar().size();
  // Through the link, and by the paths it leads to.
  for (const fs::path& posted :
       {sign_ / "Contract.pdf", sign_ / "Taxes.pdf", documents / "Scan.PDF", documents / "Taxes.pdf"}) {
    deletePath(posted.string());
    EXPECT_EQ(linesFrom(offset),
              std::vector<std::string>{"[deletePrintedFile] Failed to delete " + posted.filename().string() + ": " + why})
        << posted;
  }
  EXPECT_EQ(TreeText(documents), before);
  EXPECT_TRUE(fs::is_symlink(sign_));
}

TEST_F(DeletePrintedFilesTest, BodiesThatAreNotANonEmptyStringDoNothing) {
  write(sign_ / "kept.pdf");
  const std::string path = (sign_ / "kept.pdf").string();
  // Each carries the path as its text, which only a string body may be taken for.
  for (auto kind : {ScriptValue::Kind::Number, ScriptValue::Kind::Object, ScriptValue::Kind::Array,
                    ScriptValue::Kind::Boolean, ScriptValue::Kind::Null, ScriptValue::Kind::NoValue})
    deleteBody(ScriptValue{kind, path});
  deleteBody(ScriptValue{ScriptValue::Kind::String, ""});
  EXPECT_TRUE(present(sign_ / "kept.pdf"));
  EXPECT_TRUE(lines().empty());
}

TEST_F(DeletePrintedFilesTest, ClearRemovesEveryPdfEntryOfBothFoldersAndNothingElse) {
  for (const char* name : {"A.PDF", "b.pdf", "c.pdf.tmp", "d.txt", ".hidden.pdf", "pdf"}) write(sign_ / name);
  write(sign_ / "e.pdf/inner.pdf");
  write(sign_ / "e.pdf/sub/deep.txt");
  write(outside_ / "target.pdf", "outside");
  write(outside_ / "dir/kept.txt", "outside");
  fs::create_symlink(outside_ / "target.pdf", sign_ / "f.pdf");
  fs::create_directory_symlink(outside_ / "dir", sign_ / "e.pdf/sub/to-outside");
  write(request_ / "r.PdF");
  write(request_ / "Job_1_20260101_120000.pdf.tmp");
  write(request_ / "sub/below.pdf");

  clear();

  std::vector<std::string> got = lines();
  ASSERT_EQ(got.size(), 6u);
  // Sign-myself first; within a folder, the listing's order.
  std::set<std::string> signLines(got.begin(), got.begin() + 5);
  EXPECT_EQ(signLines, (std::set<std::string>{"[clearPrintedFiles] Deleted sign-myself/A.PDF",
                                              "[clearPrintedFiles] Deleted sign-myself/b.pdf",
                                              "[clearPrintedFiles] Deleted sign-myself/.hidden.pdf",
                                              "[clearPrintedFiles] Deleted sign-myself/e.pdf",
                                              "[clearPrintedFiles] Deleted sign-myself/f.pdf"}));
  EXPECT_EQ(got[5], "[clearPrintedFiles] Deleted request-signature/r.PdF");

  auto names = [](const fs::path& folder) {
    std::set<std::string> out;
    for (const auto& entry : fs::directory_iterator(folder)) out.insert(entry.path().filename().string());
    return out;
  };
  EXPECT_EQ(names(sign_), (std::set<std::string>{"c.pdf.tmp", "d.txt", "pdf"}));
  EXPECT_EQ(names(request_), (std::set<std::string>{"Job_1_20260101_120000.pdf.tmp", "sub"}));
  EXPECT_TRUE(present(request_ / "sub/below.pdf"));
  EXPECT_EQ(ReadTextFile(outside_ / "target.pdf"), "outside");
  EXPECT_EQ(ReadTextFile(outside_ / "dir/kept.txt"), "outside");
}

TEST_F(DeletePrintedFilesTest, ClearGoesOnPastAFolderThatCannotBeListed) {
  fs::remove(sign_);
  write(request_ / "r.pdf");
  clear();
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "[clearPrintedFiles] Cannot scan directory " + sign_.string() + ": No such file or directory",
                         "[clearPrintedFiles] Deleted request-signature/r.pdf"}));
  EXPECT_FALSE(present(request_ / "r.pdf"));
  EXPECT_FALSE(present(sign_)) << "no folder is created";

  // A queue folder that is a file, and both folders empty.
  write(sign_, "not a folder");
  clear();
  fs::remove(sign_);
  fs::create_directory(sign_);
  clear();
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "[clearPrintedFiles] Cannot scan directory " + sign_.string() + ": No such file or directory",
                         "[clearPrintedFiles] Deleted request-signature/r.pdf",
                         "[clearPrintedFiles] Cannot scan directory " + sign_.string() + ": Not a directory"}));
}

TEST_F(DeletePrintedFilesTest, ClearGoesOnPastAnEntryThatCannotBeRemoved) {
  // A folder deeper than the descriptors left to the process: its walk fails part-way.
  fs::path deep = sign_ / "deep.pdf";
  for (int level = 0; level < 12; ++level) deep /= "d";
  write(deep / "last.txt");
  write(sign_ / "plain.pdf");
  write(request_ / "r.pdf");

  // Every descriptor but four taken: the walk runs out a few levels down.
  struct rlimit saved {};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  struct rlimit tight = saved;
  tight.rlim_cur = 256;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  std::vector<int> taken;
  for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken.push_back(fd);
  for (int i = 0; i < 4 && !taken.empty(); ++i) {
    close(taken.back());
    taken.pop_back();
  }
  clear();
  for (int fd : taken) close(fd);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);

  std::vector<std::string> got = lines();
  std::set<std::string> all(got.begin(), got.end());
  EXPECT_EQ(all, (std::set<std::string>{"[clearPrintedFiles] Failed to delete sign-myself/deep.pdf: Too many open files",
                                        "[clearPrintedFiles] Deleted sign-myself/plain.pdf",
                                        "[clearPrintedFiles] Deleted request-signature/r.pdf"}));
  EXPECT_EQ(got.back(), "[clearPrintedFiles] Deleted request-signature/r.pdf");
  EXPECT_TRUE(present(sign_ / "deep.pdf"));
}

// A thread that swaps two names back and forth (an atomic exchange) for as long
// as each round of the test asks it to.
class Swapper {
 public:
  Swapper(fs::path first, fs::path second) : first_(std::move(first)), second_(std::move(second)) {
    thread_ = std::thread([this] { run(); });
  }
  ~Swapper() {
    quit_ = true;
    thread_.join();
  }
  // Starts swapping; returns a varying while after the thread is at it.
  void begin() {
    go_ = true;
    while (!busy_) std::this_thread::yield();
    hold(startRandom_);
  }
  // Stops swapping; returns once the thread has stopped touching the names.
  void end() {
    go_ = false;
    while (busy_) std::this_thread::yield();
  }
  // One more swap, from the test's own thread.
  void swapOnce() { renameat2(AT_FDCWD, first_.c_str(), AT_FDCWD, second_.c_str(), RENAME_EXCHANGE); }

 private:
  void run() {
    while (!quit_) {
      if (!go_) {
        std::this_thread::yield();
        continue;
      }
      busy_ = true;
      while (go_) {
        // Each state is held for a varying while, so the swaps meet every step of a deletion.
        hold(random_);
        // Fails once the deletion has taken one of the names; the round goes on.
        if (go_) swapOnce();
      }
      busy_ = false;
    }
  }

  // Up to 8 microseconds, about what one deletion takes.
  void hold(std::minstd_rand& random) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::nanoseconds(random() % 8000);
    while (go_ && std::chrono::steady_clock::now() < until) {
    }
  }

  fs::path first_, second_;
  std::atomic<bool> go_{false}, busy_{false}, quit_{false};
  std::minstd_rand random_{7}, startRandom_{11};
  std::thread thread_;
};

TEST_F(DeletePrintedFilesTest, EntriesAndFoldersSwappedForLinksNeverLeadOutside) {
  const fs::path victim = outside_ / "victim.pdf", folderVictim = outside_ / "folder/victim.txt";
  write(victim, "outside");
  write(folderVictim, "outside");
  // Through the swapped-in folder the posted name is a link to the victim, so the
  // check there always refuses; only a removal by path after the check could
  // reach the link (outside) or, following it, the victim.
  const fs::path outsideQueue = outside_ / "queue";
  fs::create_directories(outsideQueue);
  fs::create_symlink(victim, outsideQueue / "race.pdf");
  const fs::path race = sign_ / "race.pdf", walk = sign_ / "walk.pdf";

  struct SwapCase {
    const char* label;
    fs::path swapA, swapB;
    fs::path posted;
    std::function<void()> prepare;  // before each round
    std::function<void(Swapper&)> reset;  // after each round, the swapping over
    bool checkCanRefuse;  // whether the swaps also meet the check itself
  };
  const SwapCase cases[] = {
      {"the entry for a link to an outside file", race, base_ / "entry-link", race,
       [&] {
         write(race);
         fs::create_symlink(victim, base_ / "entry-link");
       },
       [&](Swapper&) {
         fs::remove(race);
         fs::remove(base_ / "entry-link");
       },
       true},
      {"the queue folder for a link to an outside folder", sign_, base_ / "folder-link", race,
       [&] { write(race); },
       [&](Swapper& swapper) {
         if (fs::is_symlink(sign_)) swapper.swapOnce();
         fs::remove(race);
       },
       true},
      {"a folder inside the entry for a link to an outside folder", walk / "sub", walk / "link", walk,
       [&] {
         write(walk / "a.txt");
         write(walk / "sub/b.txt");
         fs::create_directory_symlink(outside_ / "folder", walk / "link");
       },
       [&](Swapper&) { fs::remove_all(walk); },
       false},
  };
  fs::create_directory_symlink(outsideQueue, base_ / "folder-link");

  // At least kRounds rounds, and on until both outcomes have shown: on a busy machine the
  // swaps can miss one of them for a long run.
  constexpr int kRounds = 1500, kMaxRounds = 30000;
  for (const SwapCase& c : cases) {
    SCOPED_TRACE(c.label);
    int removed = 0, failed = 0;
    size_t offset = capture_->textSoFar().size();
    Swapper swapper(c.swapA, c.swapB);
    int rounds = 0;
    for (int round = 0;
         round < kRounds || (round < kMaxRounds && (removed == 0 || (c.checkCanRefuse && failed == 0)));
         ++round, ++rounds) {
      c.prepare();
      swapper.begin();
      deletePath(c.posted.string());
      swapper.end();
      std::vector<std::string> got = linesFrom(offset);
      ASSERT_EQ(got.size(), 1u);
      (got[0].find("] Deleted ") != std::string::npos ? removed : failed)++;
      ASSERT_TRUE(present(victim)) << "round " << round;
      ASSERT_TRUE(present(folderVictim)) << "round " << round;
      ASSERT_TRUE(fs::is_symlink(outsideQueue / "race.pdf")) << "round " << round;
      c.reset(swapper);
    }
    std::cout << c.label << ": " << removed << " removed, " << failed << " not removed of " << rounds << "\n";
    EXPECT_GT(removed, 0);
    if (c.checkCanRefuse) {
      EXPECT_GT(failed, 0) << "the swaps never met the check";
    }
  }
  EXPECT_EQ(ReadTextFile(victim), "outside");
  EXPECT_EQ(ReadTextFile(folderVictim), "outside");
}

}  // namespace
