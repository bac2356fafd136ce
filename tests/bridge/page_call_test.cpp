/*
 * Tests callPage and pageExpression against a RecordingWebView. callPage only queues a script, and
 * DrainMainQueue then delivers the queued calls in the order they were made. A view released
 * before the drain gets no script, and its completion never runs. pageExpression fills each "%s"
 * in turn with its text as given, and any script that reaches the view has its invalid UTF-8 bytes
 * replaced.
 */
#include "bridge/page_call.h"
#include "core/utf8.h"
#include "support/main_queue.h"
#include "support/recording_web_view.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(CallPage, QueuedNotRunAtOnceAndInOrder) {
  auto view = std::make_shared<RecordingWebView>();
  bridge::callPage(view, "one()");
  bridge::callPage(view, "two()");
  EXPECT_TRUE(view->scripts.empty());
  DrainMainQueue();
  EXPECT_EQ(view->scripts, (std::vector<std::string>{"one()", "two()"}));
}

TEST(CallPage, NothingWhenWebViewIsGone) {
  auto view = std::make_shared<RecordingWebView>();
  std::weak_ptr<platform::WebView> weak = view;
  bridge::callPage(weak, "late()");
  view.reset();
  // The view's last owner is gone before the drain, so the queued call must skip the script rather
  // than touch a freed view.
  DrainMainQueue();  // must not crash
  SUCCEED();
}

TEST(CallPage, CompletionGetsTheOutcomeOnTheMainQueueAndNeverWithoutTheView) {
  auto view = std::make_shared<RecordingWebView>();
  view->outcome = {std::nullopt, "the script threw"};
  std::vector<std::string> errors;
  auto note = [&](const platform::JavaScriptResult& result) { errors.push_back(result.error.value_or("none")); };
  bridge::callPage(view, "fails()", note);
  DrainMainQueue();
  view->outcome = {"undefined", std::nullopt};
  bridge::callPage(view, "works()", note);
  bridge::callPage(view, "again()", note);
  DrainMainQueue();
  // The note records the error text, or "none" when the outcome carries no error; the first
  // outcome is set before its drain, so "fails()" sees the thrown error.
  EXPECT_EQ(errors, (std::vector<std::string>{"the script threw", "none", "none"}));

  bridge::callPage(view, "gone()", note);
  view.reset();
  DrainMainQueue();
  EXPECT_EQ(errors.size(), 3u);
}

TEST(PageExpression, SlotsFilledInOrderWithTheirTextsAsTheyAre) {
  EXPECT_EQ(bridge::pageExpression("f('%s', '%s')", {"a", "b"}), "f('a', 'b')");
  // A text's own "%s" and odd bytes are not read as slots.
  EXPECT_EQ(bridge::pageExpression("f(%s, %s)", {"\"%s\"", std::string_view("\0%", 2)}),
            std::string("f(\"%s\", \0%)", 11));
  EXPECT_EQ(bridge::pageExpression("window.inkora && window.inkora.ready()", {}),
            "window.inkora && window.inkora.ready()");
}

TEST(PageCall, ScriptsForThePageAreValidUtf8WhateverTheirBytes) {
  const std::string bad = "f('\xFF', '\xC3')";
  // Each bad byte, the lone 0xFF and the truncated lead byte 0xC3, becomes the three bytes of
  // U+FFFD, while valid multibyte text such as "Grüße" passes unchanged.
  const std::string fixed = "f('\xEF\xBF\xBD', '\xEF\xBF\xBD')";
  EXPECT_EQ(bridge::pageExpression("f('%s', '%s')", {"\xFF", "\xC3"}), fixed);
  auto view = std::make_shared<RecordingWebView>();
  bridge::callPage(view, bad);
  bridge::callPage(view, "g('Grüße')");
  DrainMainQueue();
  EXPECT_EQ(view->scripts, (std::vector<std::string>{fixed, "g('Grüße')"}));
}

}  // namespace
