// A web view that records the scripts it is asked to evaluate, in order.
#pragma once

#include "platform/dispatch.h"
#include "platform/web_view.h"

#include <string>
#include <vector>

struct RecordingWebView : platform::WebView {
  RecordingWebView() = default;
  // Also notes "page" in `events` for each script, beside the test's other events.
  explicit RecordingWebView(std::vector<std::string>* events) : events_(events) {}

  // A completion is given `outcome` later on the main queue, as the real view does.
  void evaluateJavaScript(const std::string& script, platform::JavaScriptCompletion completion = {}) override {
    scripts.push_back(script);
    if (events_) events_->push_back("page");
    if (completion)
      platform::mainQueueAsync([completion = std::move(completion), result = outcome] { completion(result); });
  }

  std::vector<std::string> scripts;
  // What each evaluation reports; a test sets an error to make evaluations fail.
  platform::JavaScriptResult outcome{"undefined", std::nullopt};

 private:
  std::vector<std::string>* events_ = nullptr;
};
