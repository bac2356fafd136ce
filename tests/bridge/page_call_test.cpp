#include "bridge/page_call.h"
#include "support/recording_web_view.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <vector>

namespace {

void drainMainContext() {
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
  EvaluateInPage(weak, "late()");
  view.reset();
  drainMainContext();  // must not crash
  SUCCEED();
}

}  // namespace
