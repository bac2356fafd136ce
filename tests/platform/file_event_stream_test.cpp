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

struct Event {
  std::string path;
  uint32_t flags;
};

// Collects every batch the stream delivers.
struct Recorder {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::vector<Event>> batches;
  std::vector<std::thread::id> threads;

  FileEventCallback callback() {
    return [this](size_t count, const std::vector<std::string>& paths, const std::vector<uint32_t>& flags) {
      std::vector<Event> batch;
      for (size_t i = 0; i < count; ++i) batch.push_back({paths[i], flags[i]});
      std::lock_guard lock(mutex);
      batches.push_back(std::move(batch));
      threads.push_back(std::this_thread::get_id());
      changed.notify_all();
    };
  }

  std::vector<Event> all() {
    std::lock_guard lock(mutex);
    std::vector<Event> events;
    for (const auto& batch : batches) events.insert(events.end(), batch.begin(), batch.end());
    return events;
  }

  // Bounded wait until an event for `path` carries every mark of `marks`.
  bool waitFor(const std::string& path, uint32_t marks) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(10), [&] {
      for (const auto& batch : batches)
        for (const Event& e : batch)
          if (e.path == path && (e.flags & marks) == marks) return true;
      return false;
    });
  }
};

void touch(const fs::path& path) { std::ofstream(path) << "x"; }

class FileEventStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/fileevents-XXXXXX";
    dir_ = mkdtemp(tmpl);
    a_ = dir_ / "a";
    b_ = dir_ / "b";
    outside_ = dir_ / "outside";
    for (const fs::path& p : {a_, b_, outside_}) fs::create_directories(p);
  }
  void TearDown() override {
    stream_.reset();
    fs::remove_all(dir_);
  }
  void make(double latency = 1.0) {
    std::string error;
    stream_ = FileEventStream::create(recorder_.callback(), {a_.string(), b_.string()}, latency, &error);
    ASSERT_NE(stream_, nullptr) << error;
  }

  fs::path dir_, a_, b_, outside_;
  Recorder recorder_;
  std::unique_ptr<FileEventStream> stream_;
};

const Event* find(const std::vector<Event>& events, const fs::path& path, uint32_t marks) {
  for (const Event& e : events)
    if (e.path == path.string() && (e.flags & marks) == marks) return &e;
  return nullptr;
}

TEST_F(FileEventStreamTest, ReportsChangesAfterCreationWithFullPathsAndMarks) {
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
  ASSERT_TRUE(recorder_.waitFor((b_ / "in.txt").string(), kFileEventItemRemoved)) << "no removal event";

  std::vector<Event> events = recorder_.all();
  struct Expect {
    fs::path path;
    uint32_t marks;
    uint32_t absent;
  };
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
  for (auto id : recorder_.threads) EXPECT_NE(id, std::this_thread::get_id());
}

TEST_F(FileEventStreamTest, FoldersMadeOrMovedLaterAreWatched) {
  make();
  stream_->start();
  fs::create_directories(a_ / "sub/deeper");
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
  touch(b_ / "sentinel.txt");
  ASSERT_TRUE(recorder_.waitFor((b_ / "sentinel.txt").string(), kFileEventItemCreated));
  for (const Event& e : recorder_.all()) EXPECT_EQ(e.path.find("after.txt"), std::string::npos) << e.path;
}

TEST_F(FileEventStreamTest, ChangesOfOneMomentArriveAsOneBatchInOrder) {
  make();
  stream_->start();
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
  auto none = FileEventStream::create(recorder_.callback(), {(dir_ / "missing").string()}, 1.0, &error);
  EXPECT_EQ(none, nullptr);
  EXPECT_NE(error.find((dir_ / "missing").string()), std::string::npos) << error;

  auto one = FileEventStream::create(recorder_.callback(), {(dir_ / "missing").string(), a_.string()}, 0.1,
                                     &error);
  ASSERT_NE(one, nullptr);
  one->start();
  touch(a_ / "still.txt");
  EXPECT_TRUE(recorder_.waitFor((a_ / "still.txt").string(), kFileEventItemCreated));
}

}  // namespace
