#include "platform/file_event_stream.h"

#include "platform/dispatch.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
                                IN_MOVE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK;
// The folders that hold the watched folders: only what comes and goes there.
constexpr uint32_t kHolderMask =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

struct Batch {
  std::vector<std::string> paths;
  std::vector<uint32_t> flags;

  bool empty() const { return paths.empty(); }
  bool holds(const std::string& path, uint32_t mark) const {
    for (size_t i = 0; i < paths.size(); ++i)
      if (flags[i] == mark && paths[i] == path) return true;
    return false;
  }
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

// The folder that holds PATH, as text: "." for a bare name, "/" for "/".
std::string holderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// What stands at a path: the same identity means the same entry.
struct Identity {
  dev_t device;
  ino_t inode;
  bool operator==(const Identity&) const = default;
};

// A watched folder, by its path.
struct Root {
  std::string path;
  int wd = -1;                   // its watch while a folder stands at the path and is watched
  std::optional<Identity> seen;  // what stood at the path when it was last looked at
  bool lost = false;             // its watch went since then
};

}  // namespace

struct FileEventStream::Impl {
  int inotifyFd = -1;
  int holderFd = -1;  // an instance of its own, so that a holder's watch never changes a tree's
  int wakeRead = -1;
  int wakeWrite = -1;
  std::chrono::milliseconds latency{1000};
  // Reader thread only, once started.
  std::vector<Root> roots;
  std::unordered_map<int, std::string> watches;
  std::vector<int> holderWatches;
  bool rootsToLookAt = false;  // a root's watch went, or events were lost
  std::shared_ptr<Delivery> delivery = std::make_shared<Delivery>();
  std::thread reader;
  bool started = false;

  ~Impl() {
    for (int fd : {inotifyFd, holderFd, wakeRead, wakeWrite})
      if (fd >= 0) close(fd);
  }

  // Watches the folder (never through a link in its place) and every folder
  // below it; its watch, or -1. With `batch`, the entries found are reported as
  // created: they appeared in a folder that is new to the stream, possibly
  // before its watch existed.
  int watchTree(const std::string& folder, Batch* batch) {
    int wd = inotify_add_watch(inotifyFd, folder.c_str(), kWatchMask | IN_DONT_FOLLOW);
    if (wd < 0) return -1;
    watches[wd] = folder;
    DIR* dir = opendir(folder.c_str());
    if (!dir) return wd;
    while (dirent* entry = readdir(dir)) {
      std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      std::string path = folder + "/" + name;
      bool isDir = entry->d_type == DT_DIR;
      if (entry->d_type == DT_UNKNOWN) {
        struct stat info;
        isDir = lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
      }
      if (batch) batch->add(path, kFileEventItemCreated | (isDir ? kFileEventItemIsDir : kFileEventItemIsFile));
      if (isDir) watchTree(path, batch);
    }
    closedir(dir);
    return wd;
  }

  // Ends the watches of the root and of everything below it.
  void dropRoot(Root& root) {
    const std::string below = root.path + "/";
    for (auto it = watches.begin(); it != watches.end();) {
      if (it->second == root.path || it->second.compare(0, below.size(), below) == 0) {
        inotify_rm_watch(inotifyFd, it->first);
        it = watches.erase(it);
      } else {
        ++it;
      }
    }
    root.wd = -1;
  }

  // Looks at what stands at the root's path now: a watch that no longer
  // matches the path goes, a folder there that is not watched is watched. A
  // change is reported for the root itself (once a batch), then the entries
  // found in a folder watched anew, as created. *error (when given) tells why a
  // root is not watched.
  void lookAtRoot(Root& root, Batch* batch, std::string* error = nullptr) {
    const bool wasWatched = root.wd >= 0;
    const std::optional<Identity> before = root.seen;
    struct stat info {};
    std::optional<Identity> now;
    int failure = ENOENT;
    if (lstat(root.path.c_str(), &info) == 0)
      now = Identity{info.st_dev, info.st_ino};
    else
      failure = errno;
    if (root.wd >= 0 && now != before) dropRoot(root);
    Batch found;
    if (root.wd < 0 && now) {
      failure = ENOTDIR;
      if (S_ISDIR(info.st_mode)) {
        root.wd = watchTree(root.path, batch ? &found : nullptr);
        failure = errno;
      }
    }
    if (root.wd < 0 && error) *error = root.path + ": " + errorText(failure);
    const bool changed = root.lost || wasWatched != (root.wd >= 0) || now != before;
    root.seen = now;
    root.lost = false;
    if (!batch || !changed) return;
    if (!batch->holds(root.path, kFileEventRootChanged)) batch->add(root.path, kFileEventRootChanged);
    for (size_t i = 0; i < found.paths.size(); ++i) batch->add(std::move(found.paths[i]), found.flags[i]);
  }

  // Watches, for each root, the folder that holds it, or the nearest folder
  // above that exists, and ends the holders' watches that are no longer needed.
  void watchHolders() {
    std::vector<int> next;
    auto keep = [&next](int wd) {
      if (std::find(next.begin(), next.end(), wd) == next.end()) next.push_back(wd);
    };
    for (const Root& root : roots) {
      // A folder made on the way up between two looks is met by walking again.
      for (int walk = 0; walk < 8; ++walk) {
        std::string below = root.path, folder = holderOf(root.path);
        int wd;
        while ((wd = inotify_add_watch(holderFd, folder.c_str(), kHolderMask)) < 0 && folder != "/" &&
               folder != ".") {
          below = folder;
          folder = holderOf(folder);
        }
        if (wd >= 0) keep(wd);
        struct stat info {};
        if (wd < 0 || below == root.path || stat(below.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) break;
      }
    }
    for (int wd : holderWatches)
      if (std::find(next.begin(), next.end(), wd) == next.end()) inotify_rm_watch(holderFd, wd);
    holderWatches = std::move(next);
  }

  // The holders first: whatever changes after them is an event of theirs.
  void lookAtRoots(Batch& batch) {
    rootsToLookAt = false;
    watchHolders();
    for (Root& root : roots) lookAtRoot(root, &batch);
  }

  // The holders' events only say when to look at the roots again.
  void drainHolders() {
    alignas(inotify_event) char buffer[16 * 1024];
    for (;;) {
      ssize_t length = read(holderFd, buffer, sizeof buffer);
      if (length < 0 && errno == EINTR) continue;
      if (length <= 0) break;
    }
    rootsToLookAt = true;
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
      for (const Root& root : roots) batch.add(root.path, kFileEventMustScanSubDirs);
      rootsToLookAt = true;
      return;
    }
    // A root removed or moved away: what was below it is not watched any more.
    for (Root& root : roots) {
      if (root.wd < 0 || root.wd != event.wd || !(event.mask & (IN_IGNORED | IN_MOVE_SELF))) continue;
      dropRoot(root);
      root.lost = true;
      rootsToLookAt = true;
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
      if (isDir) watchTree(path, &batch);
    }
    if (event.mask & IN_DELETE) batch.add(path, kind | kFileEventItemRemoved);
    if (event.mask & IN_MOVED_FROM) {
      batch.add(path, kind | kFileEventItemRenamed);
      if (isDir) detachTree(event.cookie, path);
    }
    if (event.mask & IN_MOVED_TO) {
      batch.add(path, kind | kFileEventItemRenamed);
      if (isDir && !reattachTree(event.cookie, path)) watchTree(path, nullptr);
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
      pollfd fds[3] = {{inotifyFd, POLLIN, 0}, {holderFd, POLLIN, 0}, {wakeRead, POLLIN, 0}};
      int ready = poll(fds, 3, timeout);
      if (ready < 0 && errno != EINTR) return;
      if (ready > 0 && fds[2].revents) return;
      if (ready > 0) {
        if (fds[0].revents & POLLIN) readEvents(batch);
        if (fds[1].revents & POLLIN) drainHolders();
        if (rootsToLookAt) lookAtRoots(batch);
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
  impl->holderFd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (impl->holderFd < 0) return fail(errorText(errno));
  int wake[2];
  if (pipe2(wake, O_NONBLOCK | O_CLOEXEC) != 0) return fail(errorText(errno));
  impl->wakeRead = wake[0];
  impl->wakeWrite = wake[1];
  impl->latency = std::chrono::milliseconds(
      latencySeconds > 0 ? static_cast<long long>(std::llround(latencySeconds * 1000)) : 0);
  impl->delivery->callback = std::move(callback);

  for (std::string folder : folders) {
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    impl->roots.emplace_back().path = folder;
  }
  impl->watchHolders();
  std::string firstFailure;
  for (Root& root : impl->roots) {
    std::string failure;
    impl->lookAtRoot(root, nullptr, &failure);
    if (root.wd < 0 && firstFailure.empty()) firstFailure = failure;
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
