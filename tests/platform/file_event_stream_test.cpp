/*
 * Checks FileEventStream: create takes a callback, the folders to watch, a latency and an error
 * string, and start begins delivery, with each batch giving paths and mark bits. Recorder gathers
 * the batches under a mutex and lets the tests wait, at most 10 seconds, for an event with given
 * marks, counting only events from a given position on. The fixture makes a temporary folder with
 * a, b and outside, watches a and b by default, and resets the stream before removing the folder.
 * The cases cover what is reported, new subfolders, batching, refusal, watched folders that go and
 * come back, and links.
 */
#include "platform/file_event_stream.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

namespace fs = std::filesystem;
using namespace platform;

namespace {

// One delivered entry: the full path and its mark bits.
struct Event {
  std::string path;
  uint32_t flags;
};

// Collects every batch the stream delivers.
struct Recorder {
  // The mutex guards batches and threads, and changed is notified after each batch so waitFor can
  // check again.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::vector<Event>> batches;
  std::vector<std::thread::id> threads;

  FileEventCallback callback() {
    // paths and flags run parallel for count entries; the batch is copied before the lock is
    // taken, so the lock is held only to store it.
    return [this](size_t count, const std::vector<std::string>& paths, const std::vector<uint32_t>& flags) {
      std::vector<Event> batch;
      for (size_t i = 0; i < count; ++i) batch.push_back({paths[i], flags[i]});
      std::lock_guard lock(mutex);
      batches.push_back(std::move(batch));
      // One thread id per batch, so the tests can check that delivery never happens on the test's
      // own thread.
      threads.push_back(std::this_thread::get_id());
      changed.notify_all();
    };
  }

  // Flattens the batches in delivery order.
  std::vector<Event> all() {
    std::lock_guard lock(mutex);
    std::vector<Event> events;
    for (const auto& batch : batches) events.insert(events.end(), batch.begin(), batch.end());
    return events;
  }

  size_t count() {
    std::lock_guard lock(mutex);
    size_t events = 0;
    for (const auto& batch : batches) events += batch.size();
    return events;
  }

  // Bounded wait until an event for `path`, from the `from`th on, carries every mark of `marks`.
  bool waitFor(const std::string& path, uint32_t marks, size_t from = 0) {
    std::unique_lock lock(mutex);
    // Each wake scans every event again; at numbers the events across all batches, so a from taken
    // from count() before an action skips everything delivered earlier. Returns false after 10
    // seconds.
    return changed.wait_for(lock, std::chrono::seconds(10), [&] {
      size_t at = 0;
      for (const auto& batch : batches)
        for (const Event& e : batch)
          if (at++ >= from && e.path == path && (e.flags & marks) == marks) return true;
      return false;
    });
  }
};

// Creates or truncates the file and writes one byte.
void touch(const fs::path& path) { std::ofstream(path) << "x"; }

// How a job ends: written under a temporary name, then renamed.
void finish(const fs::path& path) {
  touch(path.string() + ".tmp");
  // The rename stays inside one folder, so the final name appears in a single step.
  fs::rename(path.string() + ".tmp", path);
}

class FileEventStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the X characters of the template in place.
    char tmpl[] = "/tmp/fileevents-XXXXXX";
    dir_ = mkdtemp(tmpl);
    a_ = dir_ / "a";
    b_ = dir_ / "b";
    outside_ = dir_ / "outside";
    for (const fs::path& p : {a_, b_, outside_}) fs::create_directories(p);
  }
  void TearDown() override {
    // Reset before the folders are removed, so the stream ends while its folders still exist.
    stream_.reset();
    fs::remove_all(dir_);
  }
  // The root and link cases use 0.1 in place of the default 1.0.
  void make(double latency = 1.0) { watch({a_, b_}, latency); }
  void watch(const std::vector<fs::path>& folders, double latency) {
    std::string error;
    std::vector<std::string> paths(folders.begin(), folders.end());
    // create returns null and fills error when no folder can be watched.
    stream_ = FileEventStream::create(recorder_.callback(), paths, latency, &error);
    ASSERT_NE(stream_, nullptr) << error;
  }

  fs::path dir_, a_, b_, outside_;
  Recorder recorder_;
  std::unique_ptr<FileEventStream> stream_;
};

// The first event for path that carries all of marks; other bits may be set as well.
const Event* find(const std::vector<Event>& events, const fs::path& path, uint32_t marks) {
  for (const Event& e : events)
    if (e.path == path.string() && (e.flags & marks) == marks) return &e;
  return nullptr;
}

TEST_F(FileEventStreamTest, ReportsChangesAfterCreationWithFullPathsAndMarks) {
  // Reporting starts at create, not at start: before.txt predates the stream, while new.txt is
  // made after create and before start.
  touch(a_ / "before.txt");  // before the stream: never reported
  touch(outside_ / "in.txt");
  make();
  touch(a_ / "new.txt");  // after creation, before start: reported
  stream_->start();
  fs::create_directory(a_ / "dir");
  fs::rename(a_ / "new.txt", a_ / "moved.txt");       // within
  fs::rename(outside_ / "in.txt", b_ / "in.txt");     // into
  fs::rename(a_ / "moved.txt", outside_ / "out.txt");  // out of
  fs::remove(b_ / "in.txt");
  // The removal is the last change made, so once it has arrived the earlier events are taken to
  // have arrived too.
  ASSERT_TRUE(recorder_.waitFor((b_ / "in.txt").string(), kFileEventItemRemoved)) << "no removal event";

  std::vector<Event> events = recorder_.all();
  struct Expect {
    fs::path path;
    uint32_t marks;
    uint32_t absent;
  };
  // marks must all be present and absent must not be set; a file moved out, such as moved.txt, is
  // still reported at its watched path, as renamed rather than removed.
  const Expect table[] = {
      {a_ / "new.txt", kFileEventItemCreated | kFileEventItemIsFile, kFileEventItemIsDir},
      {a_ / "dir", kFileEventItemCreated | kFileEventItemIsDir, kFileEventItemIsFile},
      {a_ / "new.txt", kFileEventItemRenamed | kFileEventItemIsFile, 0},
      {a_ / "moved.txt", kFileEventItemRenamed | kFileEventItemIsFile, kFileEventItemRemoved},
      {b_ / "in.txt", kFileEventItemRenamed | kFileEventItemIsFile, kFileEventItemRemoved},
      {b_ / "in.txt", kFileEventItemRemoved | kFileEventItemIsFile, kFileEventItemRenamed},
  };
  for (const Expect& e : table) {
    const Event* got = find(events, e.path, e.marks);
    ASSERT_NE(got, nullptr) << e.path << " marks 0x" << std::hex << e.marks;
    EXPECT_EQ(got->flags & e.absent, 0u) << e.path << " flags 0x" << std::hex << got->flags;
  }
  for (const Event& e : events) {
    EXPECT_NE(e.path, (a_ / "before.txt").string());
    EXPECT_EQ(e.path.find(outside_.string()), std::string::npos) << e.path;
  }
  std::lock_guard lock(recorder_.mutex);
  // Every batch was delivered on a thread other than the test's.
  for (auto id : recorder_.threads) EXPECT_NE(id, std::this_thread::get_id());
}

TEST_F(FileEventStreamTest, FoldersMadeOrMovedLaterAreWatched) {
  make();
  stream_->start();
  fs::create_directories(a_ / "sub/deeper");
  // The file is made only after the new folder's creation has been seen.
  ASSERT_TRUE(recorder_.waitFor((a_ / "sub/deeper").string(), kFileEventItemCreated | kFileEventItemIsDir));
  touch(a_ / "sub/deeper/job.tmp");
  fs::rename(a_ / "sub/deeper/job.tmp", a_ / "sub/deeper/job.pdf");
  ASSERT_TRUE(recorder_.waitFor((a_ / "sub/deeper/job.pdf").string(), kFileEventItemRenamed | kFileEventItemIsFile));

  // A folder renamed inside the tree reports its contents under the new name.
  fs::rename(a_ / "sub", a_ / "sub2");
  touch(a_ / "sub2/deeper/late.txt");
  EXPECT_TRUE(recorder_.waitFor((a_ / "sub2/deeper/late.txt").string(), kFileEventItemCreated));
  // A folder moved out of the tree is no longer watched.
  fs::rename(a_ / "sub2", outside_ / "gone");
  touch(outside_ / "gone/deeper/after.txt");
  // b is untouched otherwise; once its sentinel is reported, an event for after.txt made just
  // before it would have been delivered too.
  touch(b_ / "sentinel.txt");
  ASSERT_TRUE(recorder_.waitFor((b_ / "sentinel.txt").string(), kFileEventItemCreated));
  for (const Event& e : recorder_.all()) EXPECT_EQ(e.path.find("after.txt"), std::string::npos) << e.path;
}

TEST_F(FileEventStreamTest, ChangesOfOneMomentArriveAsOneBatchInOrder) {
  make();
  stream_->start();
  // All six renames fall within one latency window of 1.0, so they arrive together, each rename
  // giving its old name and then its new one.
  for (const char* name : {"one", "two", "three"}) touch(b_ / (std::string(name) + ".tmp"));
  for (const char* name : {"one", "two", "three"})
    fs::rename(b_ / (std::string(name) + ".tmp"), b_ / (std::string(name) + ".pdf"));
  ASSERT_TRUE(recorder_.waitFor((b_ / "three.pdf").string(), kFileEventItemRenamed));
  std::lock_guard lock(recorder_.mutex);
  ASSERT_EQ(recorder_.batches.size(), 1u);
  std::vector<std::string> renamed;
  for (const Event& e : recorder_.batches[0])
    if (e.flags & kFileEventItemRenamed) renamed.push_back(fs::path(e.path).filename().string());
  EXPECT_EQ(renamed, (std::vector<std::string>{"one.tmp", "one.pdf", "two.tmp", "two.pdf", "three.tmp", "three.pdf"}));
}

TEST_F(FileEventStreamTest, RefusedOnlyWhenNoFolderCanBeWatched) {
  std::string error;
  // With only a missing folder the stream is refused, and error names that folder.
  auto none = FileEventStream::create(recorder_.callback(), {(dir_ / "missing").string()}, 1.0, &error);
  EXPECT_EQ(none, nullptr);
  EXPECT_NE(error.find((dir_ / "missing").string()), std::string::npos) << error;

  // One missing folder next to a real one is enough to build the stream, and the real one is
  // watched.
  auto one = FileEventStream::create(recorder_.callback(), {(dir_ / "missing").string(), a_.string()}, 0.1,
                                     &error);
  ASSERT_NE(one, nullptr);
  one->start();
  touch(a_ / "still.txt");
  EXPECT_TRUE(recorder_.waitFor((a_ / "still.txt").string(), kFileEventItemCreated));
}

// A watched folder is taken by its path: when it goes, however it goes, the
// folder that is back at its path is watched. Its own event says so, what it
// already holds is reported as created, and later changes come as usual; the
// folder that went is not watched any more.
TEST_F(FileEventStreamTest, AFolderThatGoesIsWatchedAgainOnceOneIsBack) {
  // x is the watched folder that goes and comes back; y shares its holder, so it goes too when the
  // holder does, and shows that the other watched folder keeps being reported.
  const fs::path holder = dir_ / "holder", x = holder / "x", y = holder / "y";
  fs::create_directories(x);
  fs::create_directories(y);
  struct Case {
    const char* label;
    std::function<void()> go, back;
    fs::path former;  // where the folder that went is now, when it is still there
  };
  const Case cases[] = {
      {"removed", [&] { fs::remove_all(x); }, [&] { fs::create_directory(x); }, {}},
      {"moved away", [&] { fs::rename(x, outside_ / "x-moved"); }, [&] { fs::create_directory(x); },
       outside_ / "x-moved"},
      {"its holder removed and made again", [&] { fs::remove_all(holder); },
       [&] {
         fs::create_directories(x);
         fs::create_directories(y);
       },
       {}},
      {"its holder moved away and a new one made", [&] { fs::rename(holder, outside_ / "holder-moved"); },
       [&] {
         fs::create_directories(x);
         fs::create_directories(y);
       },
       outside_ / "holder-moved/x"},
      {"removed, then one moved in whole with a file in it",
       [&] {
         fs::remove_all(x);
         fs::create_directories(outside_ / "ready");
         touch(outside_ / "ready/inside.txt");
       },
       [&] { fs::rename(outside_ / "ready", x); }, {}},
  };
  watch({x, y}, 0.1);
  stream_->start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // from is taken before each action, so events left from earlier cases cannot satisfy the
    // waits.
    size_t from = recorder_.count();
    c.go();
    // The going is reported as a root change on x's own path.
    ASSERT_TRUE(recorder_.waitFor(x.string(), kFileEventRootChanged, from)) << "its going unseen";
    from = recorder_.count();
    c.back();
    touch(x / "early.txt");  // at once: maybe before the new watch
    ASSERT_TRUE(recorder_.waitFor(x.string(), kFileEventRootChanged, from)) << "its coming back unseen";
    EXPECT_TRUE(recorder_.waitFor((x / "early.txt").string(), kFileEventItemCreated | kFileEventItemIsFile, from));
    // Only the last case brings a folder that already holds a file.
    if (fs::exists(x / "inside.txt")) {
      EXPECT_TRUE(recorder_.waitFor((x / "inside.txt").string(), kFileEventItemCreated | kFileEventItemIsFile, from));
    }
    finish(x / "late.pdf");
    EXPECT_TRUE(recorder_.waitFor((x / "late.pdf").string(), kFileEventItemRenamed | kFileEventItemIsFile, from));
    finish(y / "other.pdf");
    EXPECT_TRUE(recorder_.waitFor((y / "other.pdf").string(), kFileEventItemRenamed | kFileEventItemIsFile, from));
    // Where the old folder still exists, a file written into it must never be reported; the
    // sentinel in x marks when it would have come.
    if (!c.former.empty()) {
      touch(c.former / "after.txt");
      touch(x / "sentinel.txt");
      ASSERT_TRUE(recorder_.waitFor((x / "sentinel.txt").string(), kFileEventItemCreated, from));
      for (const Event& e : recorder_.all()) EXPECT_EQ(e.path.find("after.txt"), std::string::npos) << e.path;
    }
    // Clears the files made in this case, so the next case starts from the same contents of x and
    // y.
    fs::remove(x / "early.txt");
    fs::remove(x / "late.pdf");
    fs::remove(y / "other.pdf");
  }
}

// A symbolic link in a watched folder's place leads the stream nowhere: not at
// its creation, not when it takes the place of a watched folder.
TEST_F(FileEventStreamTest, ALinkInAWatchedFoldersPlaceIsNeverFollowed) {
  const fs::path target = outside_ / "target";
  fs::create_directories(target);
  // a is replaced by a link to outside/target before any stream exists, so creating one with only
  // that link is refused and error names it.
  fs::remove(a_);
  fs::create_directory_symlink(target, a_);
  std::string error;
  EXPECT_EQ(FileEventStream::create(recorder_.callback(), {a_.string()}, 1.0, &error), nullptr);
  EXPECT_NE(error.find(a_.string()), std::string::npos) << error;

  // Still built, because b is a real folder; a, being a link, is not followed.
  make(0.1);
  stream_->start();
  // Written through the link's target, so it must never be reported.
  touch(target / "through-link.txt");
  // A folder in the link's place is watched.
  size_t from = recorder_.count();
  // Removing a symlink removes only the link; a real folder then takes its place.
  fs::remove(a_);
  fs::create_directory(a_);
  ASSERT_TRUE(recorder_.waitFor(a_.string(), kFileEventRootChanged, from));
  touch(a_ / "real.txt");
  EXPECT_TRUE(recorder_.waitFor((a_ / "real.txt").string(), kFileEventItemCreated, from));
  // A link in the watched folder's place is not.
  from = recorder_.count();
  // This time a is a real folder, so remove_all removes it with its contents before the link
  // returns.
  fs::remove_all(a_);
  fs::create_directory_symlink(target, a_);
  ASSERT_TRUE(recorder_.waitFor(a_.string(), kFileEventRootChanged, from));
  touch(target / "later.txt");
  // b's sentinel marks the point by which an event for later.txt would have been delivered.
  touch(b_ / "sentinel.txt");
  ASSERT_TRUE(recorder_.waitFor((b_ / "sentinel.txt").string(), kFileEventItemCreated, from));
  for (const Event& e : recorder_.all()) {
    EXPECT_EQ(e.path.find("through-link.txt"), std::string::npos) << e.path;
    EXPECT_EQ(e.path.find("later.txt"), std::string::npos) << e.path;
  }
}

}  // namespace
