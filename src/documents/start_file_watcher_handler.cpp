#include "documents/start_file_watcher_handler.h"

#include "diagnostics/app_log.h"
#include "bridge/js_escape.h"
#include "core/output_folders.h"
#include "bridge/page_call.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <system_error>

namespace {

std::string lastPathComponent(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The part of the last component after its last "."; a name without "." has none.
bool hasPdfExtension(const std::string& path) {
  std::string name = lastPathComponent(path);
  size_t dot = name.rfind('.');
  if (dot == std::string::npos) return false;
  std::string extension = name.substr(dot + 1);
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return extension == "pdf";
}

bool entryExists(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0;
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
  if (_watching) return;
  _watching = true;
  {
    std::lock_guard lock(_notifiedPathsLock);
    _notifiedPaths.emplace();
  }

  const std::string base = OutputBaseDirectory();
  const std::string signMyself = JoinPath(base, kSignMyselfFolder);
  const std::string requestSignature = JoinPath(base, kRequestSignatureFolder);
  for (const std::string* folder : {&base, &signMyself, &requestSignature}) {
    std::error_code ignored;
    std::filesystem::create_directories(*folder, ignored);
  }

  int found = 0;
  const std::pair<const char*, const std::string*> queues[] = {{kSignMyselfFolder, &signMyself},
                                                               {kRequestSignatureFolder, &requestSignature}};
  for (const auto& [folderName, folder] : queues) {
    // The whole listing first: a listing that fails part-way counts as failed.
    std::vector<std::string> names;
    std::error_code error;
    for (std::filesystem::directory_iterator it(*folder, error), end; !error && it != end; it.increment(error))
      names.push_back(it->path().filename().string());
    if (error) {
      AppLog("[startFileWatcher] Cannot scan directory %s: %s", folder->c_str(), error.message().c_str());
      continue;
    }
    for (const std::string& name : names) {
      if (!hasPdfExtension(name)) continue;
      AppLog("[startFileWatcher] Existing file queued: %s/%s", folderName, name.c_str());
      notifyFile(JoinPath(*folder, name));
      ++found;
    }
  }
  if (found == 0) AppLog("[startFileWatcher] No existing PDF files found.");

  std::string error;
  _stream = platform::FileEventStream::create(FileWatcherEventCallback, this, {signMyself, requestSignature}, 1.0,
                                              &error);
  if (!_stream) {
    // No live events this run; the start itself stands.
    AppLog("[startFileWatcher] Cannot watch %s and %s: %s", signMyself.c_str(), requestSignature.c_str(),
           error.c_str());
    return;
  }
  _stream->start();
  AppLog("[startFileWatcher] Watching %s and %s", signMyself.c_str(), requestSignature.c_str());
}

void StartFileWatcherHandler::notifyFile(const std::string& path) {
  {
    std::lock_guard lock(_notifiedPathsLock);
    if (_notifiedPaths) {
      if (_notifiedPaths->count(path)) {
        AppLog("[startFileWatcher] Duplicate notification suppressed: %s", lastPathComponent(path).c_str());
        return;
      }
      _notifiedPaths->insert(path);
    }
  }
  std::string script =
      "window.inkora && typeof window.inkora._onNewPrintedFile === 'function' && window.inkora._onNewPrintedFile('" +
      EscapeForJSSingleQuotes(path) + "', '" + EscapeForJSSingleQuotes(FolderLabelForFile(path)) + "')";
  EvaluateInPage(webView(), std::move(script));
}

std::weak_ptr<platform::WebView> StartFileWatcherHandler::webView() const {
  std::lock_guard lock(_webViewLock);
  return _webView;
}

void StartFileWatcherHandler::setWebView(std::weak_ptr<platform::WebView> webView) {
  std::lock_guard lock(_webViewLock);
  _webView = std::move(webView);
}

void StartFileWatcherHandler::clearNotifiedPath(const std::string& path) {
  std::lock_guard lock(_notifiedPathsLock);
  if (_notifiedPaths) _notifiedPaths->erase(path);
}

void FileWatcherEventCallback(void* info, size_t numEvents, const std::vector<std::string>& eventPaths,
                              const std::vector<uint32_t>& eventFlags) {
  auto* handler = static_cast<StartFileWatcherHandler*>(info);
  for (size_t i = 0; i < numEvents && i < eventPaths.size() && i < eventFlags.size(); ++i) {
    const std::string& path = eventPaths[i];
    uint32_t flags = eventFlags[i];
    if (!(flags & platform::kFileEventItemIsFile)) continue;
    if (flags & platform::kFileEventItemRemoved) {
      if (hasPdfExtension(path)) handler->clearNotifiedPath(path);
    } else if (flags & platform::kFileEventItemRenamed) {
      if (hasPdfExtension(path) && entryExists(path)) {
        AppLog("[startFileWatcher] New file detected: %s", lastPathComponent(path).c_str());
        handler->notifyFile(path);
      }
    }
  }
}
