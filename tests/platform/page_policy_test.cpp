#include "platform/gtk_web_view.h"
#include "platform/user_content_controller.h"

#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <string>

namespace {

TEST(IsOwnPageURI, OnlyTheFilesOfThePageFolderAndTheFallbackPage) {
  const std::string base = "file:///opt/inkora/share/inkora-print/ui/";
  struct Case {
    std::string uri;
    bool own;
  };
  const Case cases[] = {
      {base, true},  // what the page is loaded as
      {base + "index.html", true},
      {base + "index.html#documents", true},
      {base + "index.html?tab=2", true},
      {base + "help/about.html", true},
      {base + "b%C3%BCro%20plan.html", true},
      {"about:blank", true},
      {"file:///opt/inkora/share/inkora-print/ui", false},
      {"file:///opt/inkora/share/inkora-print/uix/index.html", false},
      {"file:///opt/inkora/share/inkora-print/Info.json", false},
      {base + "../Info.json", false},
      {base + "%2e%2e/Info.json", false},
      {base + "..%2fInfo.json", false},
      {base + "./index.html", false},
      {base + "index.html%00.png", false},
      {"file:///etc/passwd", false},
      {"file://evil.example/opt/inkora/share/inkora-print/ui/index.html", false},
      {"http://127.0.0.1:8080/", false},
      {"https://example.com/opt/inkora/share/inkora-print/ui/index.html", false},
      {"data:text/html,<script>1</script>", false},
      {"blob:" + base + "x", false},
      {"about:srcdoc", false},
      {"about:blank#x", false},
      {"javascript:alert(1)", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(platform::isOwnPageURI(c.uri, base), c.own) << c.uri;

  // A base that names a file stands for its folder; without a base only the fallback.
  EXPECT_TRUE(platform::isOwnPageURI(base + "js/app.js", base + "index.html"));
  EXPECT_FALSE(platform::isOwnPageURI("file:///opt/inkora/share/inkora-print/x.html", base + "index.html"));
  EXPECT_TRUE(platform::isOwnPageURI("about:blank", std::nullopt));
  EXPECT_FALSE(platform::isOwnPageURI(base + "index.html", std::nullopt));
  EXPECT_FALSE(platform::isOwnPageURI("http://127.0.0.1/ui/index.html", std::string("http://127.0.0.1/ui/")));
}

struct CountingHandler : platform::ScriptMessageHandler {
  int received = 0;
  void didReceiveScriptMessage(const platform::ScriptValue&) override { ++received; }
};

// A message as WebKit delivers it (with no value: the test cannot make one).
void deliver(platform::UserContentController& controller, const char* name) {
  std::string signal = std::string("script-message-received::") + name;
  g_signal_emit_by_name(controller.manager(), signal.c_str(), nullptr);
}

TEST(UserContentController, DeliversAMessageOnlyWhileTheSenderCheckAgrees) {
  platform::UserContentController controller;
  auto handler = std::make_shared<CountingHandler>();
  ASSERT_TRUE(controller.addScriptMessageHandler(handler, "log"));
  deliver(controller, "log");
  EXPECT_EQ(handler->received, 0) << "no web view, no page of ours";
  bool own = true;
  controller.setSenderCheck([&] { return own; });
  deliver(controller, "log");
  EXPECT_EQ(handler->received, 1);
  own = false;
  deliver(controller, "log");
  EXPECT_EQ(handler->received, 1);
  controller.setSenderCheck(nullptr);
  deliver(controller, "log");
  EXPECT_EQ(handler->received, 1);
}

}  // namespace
