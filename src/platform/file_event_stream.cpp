#include "platform/file_event_stream.h"

#include "platform/dispatch.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

namespace platform {

namespace {

constexpr uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY | IN_ATTRIB |
                                IN_ONLYDIR | IN_EXCL_UNLINK;

struct Batch {
  std::vector<std::string> paths;
  std::vector<uint32_t> flags;

  bool empty() const { return paths.empty(); }
  void add(std::string path, uint32_t mark) {
    // A file being written gives one modification per write; keep one of a run.
    bool change = mark & (kFileEventItemModified | kFileEventItemInodeMetaMod);
    if (change && !paths.empty() && flags.back() == mark && paths.back() == path) return;
    paths.push_back(std::move(path));
    flags.push_back(mark);
  }
};

// Shared with the batches handed to the global queue, so that a batch that runs
// after the stream is gone finds no callback instead of a dangling stream.
struct Delivery {
  FileEventCallback callback;  // guarded by callMutex; emptied by invalidate
  std::mutex callMutex;        // one callback at a time, in batch order; invalidate waits on it
  std::mutex queueMutex;
  std::deque<Batch> batches;  // guarded by queueMutex
};

std::string errorText(int code) { return std::generic_category().message(code); }

}  // namespace

struct FileEventStream::Impl {
  int inotifyFd = -1;
  int wakeRead = -1;
  int wakeWrite = -1;
  std::chrono::milliseconds latency{1000};
  std::vector<std::string> roots;
  std::unordered_map<int, std::string> watches;  // reader thread only, once started
  std::shared_ptr<Delivery> delivery = std::make_shared<Delivery>();
  std::thread reader;
  bool started = false;

  ~Impl() {
    for (int fd : {inotifyFd, wakeRead, wakeWrite})
      if (fd >= 0) close(fd);
  }

  // Watches the folder and every folder below it. With `report`, the entries
  // found are reported as created: they appeared in a folder made after the
  // stream, possibly before its watch existed.
  bool watchTree(const std::string& folder, bool followLink, bool report, Batch* batch) {
    int wd = inotify_add_watch(inotifyFd, folder.c_str(), kWatchMask | (followLink ? 0 : IN_DONT_FOLLOW));
    if (wd < 0) return false;
    watches[wd] = folder;
    DIR* dir = opendir(folder.c_str());
    if (!dir) return true;
    while (dirent* entry = readdir(dir)) {
      std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      std::string path = folder + "/" + name;
      bool isDir = entry->d_type == DT_DIR;
      if (entry->d_type == DT_UNKNOWN) {
        struct stat info;
        isDir = lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
      }
      if (report && batch) batch->add(path, kFileEventItemCreated | (isDir ? kFileEventItemIsDir : kFileEventItemIsFile));
      if (isDir) watchTree(path, false, report, batch);
    }
    closedir(dir);
    return true;
  }

  // Folders moved away, by move cookie: their watches wait for the other half
  // of the move (a move within the tree keeps them under the new name).
  struct MovedTree {
    std::string folder;
    std::vector<std::pair<int, std::string>> watches;  // wd, path below the folder ("" for itself)
  };
  std::unordered_map<uint32_t, MovedTree> movedAway;

  void detachTree(uint32_t cookie, const std::string& folder) {
    MovedTree moved{folder, {}};
    std::string below = folder + "/";
    for (auto it = watches.begin(); it != watches.end();) {
      if (it->second == folder || it->second.compare(0, below.size(), below) == 0) {
        moved.watches.emplace_back(it->first, it->second.substr(folder.size()));
        it = watches.erase(it);
      } else {
        ++it;
      }
    }
    movedAway[cookie] = std::move(moved);
  }

  bool reattachTree(uint32_t cookie, const std::string& folder) {
    auto it = movedAway.find(cookie);
    if (it == movedAway.end()) return false;
    for (const auto& [wd, rest] : it->second.watches) watches[wd] = folder + rest;
    movedAway.erase(it);
    return true;
  }

  // What was moved out of the tree is not watched any more.
  void dropMovedAway() {
    for (const auto& [cookie, moved] : movedAway)
      for (const auto& entry : moved.watches) inotify_rm_watch(inotifyFd, entry.first);
    movedAway.clear();
  }

  void handle(const inotify_event& event, Batch& batch) {
    if (event.mask & IN_Q_OVERFLOW) {
      for (const std::string& root : roots) batch.add(root, kFileEventMustScanSubDirs);
      return;
    }
    if (event.mask & IN_IGNORED) {
      watches.erase(event.wd);
      return;
    }
    auto it = watches.find(event.wd);
    if (it == watches.end() || event.len == 0 || event.name[0] == '\0') return;  // the folder itself
    std::string path = it->second + "/" + event.name;
    bool isDir = event.mask & IN_ISDIR;
    uint32_t kind = isDir ? kFileEventItemIsDir : kFileEventItemIsFile;
    if (event.mask & IN_CREATE) {
      batch.add(path, kind | kFileEventItemCreated);
      if (isDir) watchTree(path, false, true, &batch);
    }
    if (event.mask & IN_DELETE) batch.add(path, kind | kFileEventItemRemoved);
    if (event.mask & IN_MOVED_FROM) {
      batch.add(path, kind | kFileEventItemRenamed);
      if (isDir) detachTree(event.cookie, path);
    }
    if (event.mask & IN_MOVED_TO) {
      batch.add(path, kind | kFileEventItemRenamed);
      if (isDir && !reattachTree(event.cookie, path)) watchTree(path, false, false, nullptr);
    }
    if (event.mask & IN_MODIFY) batch.add(path, kind | kFileEventItemModified);
    if (event.mask & IN_ATTRIB) batch.add(path, kind | kFileEventItemInodeMetaMod);
  }

  void readEvents(Batch& batch) {
    alignas(inotify_event) char buffer[64 * 1024];
    for (;;) {
      ssize_t length = read(inotifyFd, buffer, sizeof buffer);
      if (length < 0 && errno == EINTR) continue;
      if (length <= 0) break;  // EAGAIN: drained
      for (char* p = buffer; p < buffer + length;) {
        const auto* event = reinterpret_cast<const inotify_event*>(p);
        handle(*event, batch);
        p += sizeof(inotify_event) + event->len;
      }
    }
    dropMovedAway();
  }

  void deliver(Batch batch) {
    std::shared_ptr<Delivery> target = delivery;
    {
      std::lock_guard lock(target->queueMutex);
      target->batches.push_back(std::move(batch));
    }
    globalQueueAsync([target] {
      std::lock_guard call(target->callMutex);
      Batch next;
      {
        std::lock_guard lock(target->queueMutex);
        if (target->batches.empty()) return;
        next = std::move(target->batches.front());
        target->batches.pop_front();
      }
      if (target->callback) target->callback(next.paths.size(), next.paths, next.flags);
    });
  }

  void run() {
    using Clock = std::chrono::steady_clock;
    std::optional<Clock::time_point> deadline;  // of the batch being gathered
    Batch batch;
    for (;;) {
      int timeout = -1;
      if (deadline) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
        timeout = left < 0 ? 0 : static_cast<int>(left);
      }
      pollfd fds[2] = {{inotifyFd, POLLIN, 0}, {wakeRead, POLLIN, 0}};
      int ready = poll(fds, 2, timeout);
      if (ready < 0 && errno != EINTR) return;
      if (ready > 0 && fds[1].revents) return;
      if (ready > 0 && (fds[0].revents & POLLIN)) {
        readEvents(batch);
        if (!batch.empty() && !deadline) deadline = Clock::now() + latency;
      }
      if (deadline && Clock::now() >= *deadline) {
        deliver(std::move(batch));
        batch = Batch();
        deadline.reset();
      }
    }
  }
};

std::unique_ptr<FileEventStream> FileEventStream::create(FileEventCallback callback,
                                                         const std::vector<std::string>& folders,
                                                         double latencySeconds, std::string* error) {
  auto impl = std::make_unique<Impl>();
  auto fail = [&](std::string reason) -> std::unique_ptr<FileEventStream> {
    if (error) *error = std::move(reason);
    return nullptr;
  };
  impl->inotifyFd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (impl->inotifyFd < 0) return fail(errorText(errno));
  int wake[2];
  if (pipe2(wake, O_NONBLOCK | O_CLOEXEC) != 0) return fail(errorText(errno));
  impl->wakeRead = wake[0];
  impl->wakeWrite = wake[1];
  impl->latency = std::chrono::milliseconds(
      latencySeconds > 0 ? static_cast<long long>(std::llround(latencySeconds * 1000)) : 0);
  impl->delivery->callback = std::move(callback);

  std::string firstFailure;
  for (std::string folder : folders) {
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    impl->roots.push_back(folder);
    if (!impl->watchTree(folder, false, false, nullptr) && firstFailure.empty())
      firstFailure = folder + ": " + errorText(errno);
  }
  if (impl->watches.empty()) return fail(firstFailure.empty() ? "no folder to watch" : firstFailure);
  return std::unique_ptr<FileEventStream>(new FileEventStream(std::move(impl)));
}

FileEventStream::FileEventStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

FileEventStream::~FileEventStream() {
  stop();
  invalidate();
}

void FileEventStream::start() {
  if (impl_->started) return;
  impl_->started = true;
  impl_->reader = std::thread([impl = impl_.get()] { impl->run(); });
}

void FileEventStream::stop() {
  if (!impl_->reader.joinable()) return;
  char byte = 1;
  while (write(impl_->wakeWrite, &byte, 1) < 0 && errno == EINTR) {
  }
  impl_->reader.join();
}

void FileEventStream::invalidate() {
  std::lock_guard call(impl_->delivery->callMutex);
  // What the callback holds goes now, not when the last queued batch has run.
  impl_->delivery->callback = nullptr;
}

}  // namespace platform
