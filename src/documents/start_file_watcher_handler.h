// "startFileWatcher": tells the page, once per path, of every PDF in the two
// queue folders: those present at the first start, then each one that takes its
// final name there (the printer renames a job's ".tmp" file when the job ends).
// A queue folder that goes is watched again once a folder stands at its path
// (the printer makes it again at its next job); the PDFs already in it are then
// announced too. A symbolic link in a queue folder's place is never looked into.
#pragma once

#include "platform/file_event_stream.h"
#include "platform/script_message_handler.h"
#include "platform/web_view.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

class StartFileWatcherHandler : public platform::ScriptMessageHandler {
 public:
  StartFileWatcherHandler() = default;
  ~StartFileWatcherHandler() override;  // tears the stream down before anything else
  StartFileWatcherHandler(const StartFileWatcherHandler&) = delete;
  StartFileWatcherHandler& operator=(const StartFileWatcherHandler&) = delete;

  // The first message starts the watcher; every later one does nothing, but
  // the first after pageWillLoadAgain, which lists the PDFs in both folders
  // again. The body is not read.
  void didReceiveScriptMessage(const platform::ScriptValue& body) override;
  // The page is being loaded again (its web process ended): the announcements
  // of the old page are forgotten, and none is made until the new page starts
  // the watcher, whose listing then holds every PDF that came meanwhile.
  void pageWillLoadAgain();
  // Announces the path to the page unless it was announced before; tests neither
  // the extension nor the existence of the file. Any thread.
  void notifyFile(const std::string& path);
  // Forgets an announced path. Any thread.
  void clearNotifiedPath(const std::string& path);
  // What stands at a queue folder's path changed (the stream watches a folder
  // there from now on): a folder there is scanned as at the first start, and
  // anything else is logged. Any thread.
  void queueFolderChanged(const std::string& folder);
  // Whether the path names an entry directly inside one of the queue folders, as watched.
  bool isDirectlyInQueueFolder(const std::string& path) const;
  // Logs (once for each place) when the base folder's name now leads elsewhere
  // than to the folder this run took at its start. Stream workers.
  void noteBaseFolderMoved();

  std::weak_ptr<platform::WebView> webView() const;
  void setWebView(std::weak_ptr<platform::WebView> webView);

 private:
  std::unique_ptr<platform::FileEventStream> _stream;
  bool _watching = false;
  // One per queue, in the order of kOutputQueues; set by the first start, before the stream.
  std::vector<std::string> _folders;
  // Guards _notifiedPaths (none before the first start), shared with the stream's workers.
  std::recursive_mutex notifiedPathsLock_;
  std::optional<std::unordered_set<std::string>> _notifiedPaths;
  bool awaitingPage_ = false;  // guarded by notifiedPathsLock_
  // Where a re-pointed link on the base folder's way led when last logged; stream workers only.
  std::string baseLeadsTo_;
  // notifyFile reads it on the stream's workers too.
  mutable std::mutex webViewLock_;
  std::weak_ptr<platform::WebView> _webView;
};

// The stream's callback, given the handler; the stream does not keep the handler
// alive, and the handler tears the stream down before it goes.
void FileWatcherEventCallback(StartFileWatcherHandler* handler, size_t numEvents,
                              const std::vector<std::string>& eventPaths, const std::vector<uint32_t>& eventFlags);
