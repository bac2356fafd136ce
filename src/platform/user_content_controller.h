// The page's message channels: one registered script message handler per name.
// The controller owns its handlers; the web view's configuration holds the
// controller, so a handler added after the web view exists serves the page too.
#pragma once

#include "platform/script_message_handler.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

typedef struct _WebKitUserContentManager WebKitUserContentManager;

namespace platform {

class UserContentController {
 public:
  UserContentController();
  ~UserContentController();
  UserContentController(const UserContentController&) = delete;
  UserContentController& operator=(const UserContentController&) = delete;

  // The page posts with window.webkit.messageHandlers.NAME.postMessage(body);
  // the handler then receives the body on the main thread. A name that is
  // already taken is refused (false) and the handler is dropped.
  bool addScriptMessageHandler(std::shared_ptr<ScriptMessageHandler> handler, const std::string& name);

  // Asked on the main thread as each message arrives; a message is delivered
  // only when it answers true, so none is without one. The web view that the
  // controller serves sets it.
  void setSenderCheck(std::function<bool()> check) { senderCheck_ = std::move(check); }

  WebKitUserContentManager* manager() const { return manager_; }

 private:
  struct Channel;
  WebKitUserContentManager* manager_;
  std::vector<std::unique_ptr<Channel>> channels_;
  std::function<bool()> senderCheck_;
};

}  // namespace platform
