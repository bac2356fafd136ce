// A file-level event stream over folder trees (inotify): every change at or
// below the watched folders, folders made later included, gathered for a
// latency from the first event of a batch and delivered as one batch on a
// worker of the global queue. A watched folder is taken by its path: the folder
// that holds it (while that is missing, the nearest one above that exists) is
// watched for its coming and going, so that a folder that stands at the path
// again after it went is watched from then on. A symbolic link in a watched
// folder's place is never followed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platform {

// Marks of one event; several can be set at once.
inline constexpr uint32_t kFileEventMustScanSubDirs = 0x1;  // events were lost (queue overflow)
// What stands at a watched folder's own path changed: it went, or a folder (watched
// from this event on, with everything below it) or something else stands there now.
// At most one such event per folder in a batch: its receiver looks at the path.
inline constexpr uint32_t kFileEventRootChanged = 0x20;
inline constexpr uint32_t kFileEventItemCreated = 0x100;
inline constexpr uint32_t kFileEventItemRemoved = 0x200;
inline constexpr uint32_t kFileEventItemInodeMetaMod = 0x400;
// Moved from or moved to: a move into, out of or within a watched folder marks each path concerned.
inline constexpr uint32_t kFileEventItemRenamed = 0x800;
inline constexpr uint32_t kFileEventItemModified = 0x1000;
inline constexpr uint32_t kFileEventItemIsFile = 0x10000;  // not a directory
inline constexpr uint32_t kFileEventItemIsDir = 0x20000;

// One call per batch: the full path and the marks of each event, in the order
// the changes happened.
using FileEventCallback = std::function<void(size_t numEvents, const std::vector<std::string>& eventPaths,
                                             const std::vector<uint32_t>& eventFlags)>;

class FileEventStream {
 public:
  // Watches each folder with everything below it from now on; only changes made
  // after this call are reported. The folders do not lie inside one another.
  // Null, with the reason in *error, when the platform refuses (no inotify
  // instance, or none of the folders is a folder that can be watched now).
  // The callback is kept until the stream is invalidated.
  static std::unique_ptr<FileEventStream> create(FileEventCallback callback, const std::vector<std::string>& folders,
                                                 double latencySeconds, std::string* error);

  ~FileEventStream();  // stops and invalidates
  FileEventStream(const FileEventStream&) = delete;
  FileEventStream& operator=(const FileEventStream&) = delete;

  // Begins delivery; changes made since creation are included.
  void start();
  // Ends the reading of events; batches already handed to the queue may still arrive.
  void stop();
  // After this returns no callback runs or will run; waits for one that is running.
  // Not to be called from inside the callback.
  void invalidate();

  struct Impl;

 private:
  explicit FileEventStream(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform
