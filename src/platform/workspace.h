// Opening URLs with the applications that the desktop assigns to their schemes
// (GIO's default handlers, taken from the desktop's x-scheme-handler
// associations). A URL is always handed over as one argument, never through a
// shell.
#pragma once

#include "platform/url.h"

#include <functional>
#include <optional>
#include <string>

namespace platform {

class Workspace {
 public:
  static Workspace& shared();

  // Opens the URL and returns whether it could. Main thread only.
  bool openURL(const Url& url);

  // nullopt when the URL was opened, else the error's message.
  using OpenCompletion = std::function<void(std::optional<std::string> error)>;
  // Starts opening the URL and returns at once; the completion runs later on
  // the main thread, once for each call. Main thread only.
  void openURL(const Url& url, OpenCompletion completionHandler);

 private:
  Workspace() = default;
};

}  // namespace platform
