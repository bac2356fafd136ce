#include "documents/start_file_watcher_handler.h"

#include "bridge/page_call.h"
#include "bridge/page_text.h"
#include "core/output_folders.h"
#include "core/paths.h"
#include "core/utf8.h"
#include "diagnostics/app_log.h"
#include "documents/queue_folder_entry.h"

#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <vector>

namespace {

bool entryExists(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0;
}

// The page takes paths as text: a path that is not UTF-8 cannot reach it whole.
bool pathIsText(const std::string& path) {
  if (core::isValidUtf8(path)) return true;
  AppLog("[startFileWatcher] Skipped a file whose path is not UTF-8: %s", core::escapedUtf8(path).c_str());
  return false;
}

// Announces every PDF directly in the queue folder; how many it found, or -1
// (logged) when the folder cannot be listed.
int announceExistingFiles(StartFileWatcherHandler& handler, const core::OutputQueue& queue, const std::string& folder) {
  // The whole listing first: a listing that fails part-way counts as failed.
  std::string error;
  std::optional<FolderListing> listing = listQueueFolder(folder, &error);
  if (!listing) {
    AppLog("[startFileWatcher] Cannot scan directory %s: %s", folder.c_str(), error.c_str());
    return -1;
  }
  int found = 0;
  for (const std::string& name : listing->names) {
    if (!hasPdfExtension(name)) continue;
    const std::string path = core::joinPath(folder, name);
    if (!pathIsText(path)) continue;
    AppLog("[startFileWatcher] Existing file queued: %s/%s", queue.folderName, name.c_str());
    handler.notifyFile(path);
    ++found;
  }
  return found;
}

}  // namespace

StartFileWatcherHandler::~StartFileWatcherHandler() {
  // First, so that the stream no longer calls into this handler.
  if (_stream) {
    _stream->stop();
    _stream->invalidate();
    _stream.reset();
  }
}

void StartFileWatcherHandler::didReceiveScriptMessage(const platform::ScriptValue&) {
  if (_watching) {
    {
      std::lock_guard lock(notifiedPathsLock_);
      if (!awaitingPage_) return;
      awaitingPage_ = false;
      _notifiedPaths->clear();
    }
    int found = 0;
    for (size_t i = 0; i < _folders.size(); ++i)
      found += std::max(0, announceExistingFiles(*this, core::kOutputQueues[i], _folders[i]));
    if (found == 0) AppLog("[startFileWatcher] No existing PDF files found.");
    return;
  }
  _watching = true;
  {
    std::lock_guard lock(notifiedPathsLock_);
    _notifiedPaths.emplace();
  }

  // The printed documents are the user's alone: each folder is made 0700, as the
  // printer makes it. Failures are left to the scan.
  core::makeOwnerOnlyFolder(core::OutputBaseDirectory());
  // Made, the base folder is taken as the printer takes it, its links resolved once.
  const std::string base = runOutputBaseDirectory();
  for (const core::OutputQueue& queue : core::kOutputQueues) _folders.push_back(core::queueFolderPath(base, queue));
  for (const std::string& folder : _folders) core::makeOwnerOnlyFolder(folder);

  int found = 0;
  for (size_t i = 0; i < _folders.size(); ++i)
    found += std::max(0, announceExistingFiles(*this, core::kOutputQueues[i], _folders[i]));
  if (found == 0) AppLog("[startFileWatcher] No existing PDF files found.");

  std::string error;
  _stream = platform::FileEventStream::create(
      [this](size_t numEvents, const std::vector<std::string>& eventPaths, const std::vector<uint32_t>& eventFlags) {
        FileWatcherEventCallback(this, numEvents, eventPaths, eventFlags);
      },
      _folders, 1.0, &error);
  if (!_stream) {
    // No live events this run; the start itself stands.
    AppLog("[startFileWatcher] Cannot watch %s and %s: %s", _folders[0].c_str(), _folders[1].c_str(), error.c_str());
    return;
  }
  _stream->start();
  AppLog("[startFileWatcher] Watching %s and %s", _folders[0].c_str(), _folders[1].c_str());
}

void StartFileWatcherHandler::pageWillLoadAgain() {
  std::lock_guard lock(notifiedPathsLock_);
  if (_notifiedPaths) awaitingPage_ = true;
}

void StartFileWatcherHandler::notifyFile(const std::string& path) {
  {
    std::lock_guard lock(notifiedPathsLock_);
    // The new page's own listing will hold it.
    if (awaitingPage_) return;
    if (_notifiedPaths) {
      if (_notifiedPaths->count(path)) {
        AppLog("[startFileWatcher] Duplicate notification suppressed: %s", core::lastPathComponent(path).c_str());
        return;
      }
      _notifiedPaths->insert(path);
    }
  }
  const std::string label = core::folderLabelForFile(path);
  bridge::callPage(webView(), bridge::pageExpression(
                                  "window.inkora && typeof window.inkora._onNewPrintedFile === 'function' && "
                                  "window.inkora._onNewPrintedFile('%s', '%s')",
                                  {bridge::EscapeForJSSingleQuotes(path), bridge::EscapeForJSSingleQuotes(label)}));
}

std::weak_ptr<platform::WebView> StartFileWatcherHandler::webView() const {
  std::lock_guard lock(webViewLock_);
  return _webView;
}

void StartFileWatcherHandler::setWebView(std::weak_ptr<platform::WebView> webView) {
  std::lock_guard lock(webViewLock_);
  _webView = std::move(webView);
}

void StartFileWatcherHandler::clearNotifiedPath(const std::string& path) {
  std::lock_guard lock(notifiedPathsLock_);
  if (_notifiedPaths) _notifiedPaths->erase(path);
}

void StartFileWatcherHandler::queueFolderChanged(const std::string& folder) {
  // Nothing is made here: this side makes the folders at the first start only.
  for (size_t i = 0; i < _folders.size(); ++i) {
    if (_folders[i] != folder) continue;
    if (announceExistingFiles(*this, core::kOutputQueues[i], folder) >= 0)
      AppLog("[startFileWatcher] Watching %s again", folder.c_str());
  }
}

bool StartFileWatcherHandler::isDirectlyInQueueFolder(const std::string& path) const {
  const std::string parent = core::deletingLastPathComponent(path);
  return std::find(_folders.begin(), _folders.end(), parent) != _folders.end();
}

void StartFileWatcherHandler::noteBaseFolderMoved() {
  std::optional<std::string> now = outputBaseDirectoryLeadsElsewhere();
  if (!now) {
    baseLeadsTo_.clear();
    return;
  }
  if (*now == baseLeadsTo_) return;
  baseLeadsTo_ = *now;
  AppLog("[startFileWatcher] %s now leads to %s; printed files are still written to and shown from %s until "
         "Inkora Print starts again.",
         core::OutputBaseDirectory().c_str(), now->c_str(), runOutputBaseDirectory().c_str());
}

void FileWatcherEventCallback(StartFileWatcherHandler* handler, size_t numEvents,
                              const std::vector<std::string>& eventPaths, const std::vector<uint32_t>& eventFlags) {
  handler->noteBaseFolderMoved();
  for (size_t i = 0; i < numEvents && i < eventPaths.size() && i < eventFlags.size(); ++i) {
    const std::string& path = eventPaths[i];
    uint32_t flags = eventFlags[i];
    if (flags & platform::kFileEventRootChanged) {
      handler->queueFolderChanged(path);
      continue;
    }
    if (!(flags & platform::kFileEventItemIsFile)) continue;
    if (flags & platform::kFileEventItemRemoved) {
      if (hasPdfExtension(path)) handler->clearNotifiedPath(path);
    } else if (flags & platform::kFileEventItemRenamed) {
      // Below a queue folder is not in it: such a file could be neither uploaded nor deleted.
      if (hasPdfExtension(path) && handler->isDirectlyInQueueFolder(path) && entryExists(path) && pathIsText(path)) {
        AppLog("[startFileWatcher] New file detected: %s", core::lastPathComponent(path).c_str());
        handler->notifyFile(path);
      }
    }
  }
}
