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

TEST(CallPage, QueuedNotRunAtOnceAndInOrder) {
  auto view = std::make_shared<RecordingWebView>();
  bridge::callPage(view, "one()");
  bridge::callPage(view, "two()");
  EXPECT_TRUE(view->scripts.empty());
  drainMainContext();
  EXPECT_EQ(view->scripts, (std::vector<std::string>{"one()", "two()"}));
}

TEST(CallPage, NothingWhenWebViewIsGone) {
  auto view = std::make_shared<RecordingWebView>();
  std::weak_ptr<platform::WebView> weak = view;
  bridge::callPage(weak, "late()");
  view.reset();
  drainMainContext();  // must not crash
  SUCCEED();
}

TEST(PageExpression, SlotsFilledInOrderWithTheirTextsAsTheyAre) {
  EXPECT_EQ(bridge::pageExpression("f('%s', '%s')", {"a", "b"}), "f('a', 'b')");
  // A text's own "%s" and odd bytes are not read as slots.
  EXPECT_EQ(bridge::pageExpression("f(%s, %s)", {"\"%s\"", std::string_view("\0%", 2)}),
            std::string("f(\"%s\", \0%)", 11));
  EXPECT_EQ(bridge::pageExpression("window.inkora && window.inkora.ready()", {}),
            "window.inkora && window.inkora.ready()");
}

}  // namespace
