// A web view that records the scripts it is asked to evaluate, in order.
#pragma once

#include "platform/web_view.h"

#include <string>
#include <vector>

struct RecordingWebView : platform::WebView {
  RecordingWebView() = default;
  // Also notes "page" in `events` for each script, beside the test's other events.
  explicit RecordingWebView(std::vector<std::string>* events) : events_(events) {}

  void evaluateJavaScript(const std::string& script) override {
    scripts.push_back(script);
    if (events_) events_->push_back("page");
  }

  std::vector<std::string> scripts;

 private:
  std::vector<std::string>* events_ = nullptr;
};
