// What handlers need of the web view: evaluating a script in the page.
// Handlers hold it as std::weak_ptr; tests give them a recording stand-in.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace platform {

// The outcome of one evaluation: the string conversion of the script's value,
// or the error's full description when the script threw or its value could not
// be returned.
struct JavaScriptResult {
  std::optional<std::string> value;
  std::optional<std::string> error;
};

using JavaScriptCompletion = std::function<void(const JavaScriptResult& result)>;

class WebView {
 public:
  virtual ~WebView() = default;
  // Main thread only. The completion, when given, runs later on the main thread
  // with the outcome; without one, the result and any script error are ignored.
  virtual void evaluateJavaScript(const std::string& script, JavaScriptCompletion completion = {}) = 0;
};

}  // namespace platform
