// What handlers need of the web view: evaluating a script in the page.
// Handlers hold it as std::weak_ptr; tests give them a recording stand-in.
#pragma once

#include <string>

namespace platform {

class WebView {
 public:
  virtual ~WebView() = default;
  // Main thread only. The result and any script error are ignored.
  virtual void evaluateJavaScript(const std::string& script) = 0;
};

}  // namespace platform
