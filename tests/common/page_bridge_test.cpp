/*
 * EvaluateInPage defers scripts onto the GLib main context; a recording web view shows when and in
 * what order they run, and that a gone view is skipped.
 */
#include "common/page_bridge.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <vector>

namespace {

struct RecordingWebView : platform::WebView {
  std::vector<std::string> scripts;
  void evaluateJavaScript(const std::string& script) override { scripts.push_back(script); }
};

void drainMainContext() {
  // With FALSE the iteration does not block and returns whether it dispatched anything, so the
  // loop stops once the default context has nothing pending.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

TEST(EvaluateInPage, QueuedNotRunAtOnceAndInOrder) {
  auto view = std::make_shared<RecordingWebView>();
  EvaluateInPage(view, "one()");
  EvaluateInPage(view, "two()");
  EXPECT_TRUE(view->scripts.empty());
  drainMainContext();
  EXPECT_EQ(view->scripts, (std::vector<std::string>{"one()", "two()"}));
}

TEST(EvaluateInPage, NothingWhenWebViewIsGone) {
  auto view = std::make_shared<RecordingWebView>();
  std::weak_ptr<platform::WebView> weak = view;
  // Only a weak pointer is handed over, so the reset below destroys the view before the queued
  // call runs.
  EvaluateInPage(weak, "late()");
  view.reset();
  drainMainContext();  // must not crash
  SUCCEED();
}

}  // namespace
