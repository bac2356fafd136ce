// "openBrowser" against a desktop of the test's own: GIO opens each URL with the
// default handler that a temporary XDG folder registers, a recording program.
// GIO reads those folders once per process, so each test runs its body again in
// a child process of this program started with that desktop's environment.
#include "desktop/open_browser_handler.h"
#include "support/child_process.h"
#include "support/main_queue.h"
#include "support/page_runner.h"
#include "support/recording_web_view.h"
#include "support/scheme_handlers.h"
#include "support/stderr_capture.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Kind = platform::ScriptValue::Kind;

constexpr char kChildVariable[] = "INKORA_TEST_DESKTOP_CHILD";

// In the test process: runs this test again in a child whose desktop registers
// the recorder for `schemes`, checks that it passed, and returns false. In that
// child: returns true, and the test's body goes on there.
bool runsOnDesktop(const std::vector<std::string>& schemes) {
  if (getenv(kChildVariable)) {
    // The programs that GIO starts become this process's own, to be waited for.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    return true;
  }
  RecordingSchemeHandlers desktop(schemes);
  Env env = desktop.env();
  env[kChildVariable] = "1";
  const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
  std::string filter = std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
  CommandResult child = RunCommand({"/proc/self/exe", filter}, 60000, env);
  EXPECT_EQ(child.exit_code, 0) << child.output;
  EXPECT_NE(child.output.find("[  PASSED  ] 1 test"), std::string::npos) << child.output;
  return false;
}

RecordingSchemeHandlers thisDesktop() { return *RecordingSchemeHandlers::ofThisProcess(); }

// Waits until every program that GIO started has ended (bounded).
bool waitForStartedPrograms() {
  return WaitFor(
      [] {
        pid_t ended;
        while ((ended = waitpid(-1, nullptr, WNOHANG)) > 0) {
        }
        return ended < 0 && errno == ECHILD;
      },
      10000);
}

// What "openBrowser" logged, in order, from "[openBrowser]" on.
std::vector<std::string> openBrowserLines(const std::string& systemLog) {
  std::vector<std::string> lines;
  std::istringstream in(systemLog);
  for (std::string line; std::getline(in, line);) {
    size_t tag = line.find("[openBrowser]");
    if (tag != std::string::npos) lines.push_back(line.substr(tag));
  }
  return lines;
}

std::vector<std::string> sorted(std::vector<std::string> lines) {
  std::sort(lines.begin(), lines.end());
  return lines;
}

platform::ScriptValue text(const std::string& value) { return {Kind::String, value}; }

// A web view whose page is a JavaScript engine: it runs every script it is given.
struct PageWebView : platform::WebView {
  explicit PageWebView(const std::string& setup) : page(setup) {}
  void evaluateJavaScript(const std::string& script, platform::JavaScriptCompletion) override {
    scripts.push_back(script);
    if (!page.run(script)) ++thrown;
  }
  PageRunner page;
  std::vector<std::string> scripts;
  int thrown = 0;
};

// A page that notes the type and value of each answer.
constexpr char kAnsweringPage[] =
    "var answers = [];"
    "var window = {inkora: {_onDeeplinkResult: function (opened) { answers.push(typeof opened + ' ' + opened); }}};";

std::string answers(PageWebView& view) { return view.page.text("answers.join(',')"); }

// This desktop with the system log captured, and a handler that answers into a
// page of kAnsweringPage.
struct OnThisDesktop {
  RecordingSchemeHandlers desktop = thisDesktop();
  StderrCapture log{desktop.root() / "system.log"};
  std::shared_ptr<PageWebView> view = std::make_shared<PageWebView>(kAnsweringPage);
  OpenBrowserHandler handler;
  OnThisDesktop() { handler.setWebView(view); }
};

TEST(OpenBrowserHandler, DeepLinkIsOpenedAsWrittenAndThePageGetsTrue) {
  if (!runsOnDesktop({"inkora", "https"})) return;
  OnThisDesktop on;

  on.handler.didReceiveScriptMessage(text("inkora:envelope/42?x=1"));
  EXPECT_TRUE(on.view->scripts.empty()) << "answered later, on the main queue";
  ASSERT_TRUE(PumpMainQueueUntil([&] { return !on.view->scripts.empty(); }));
  ASSERT_TRUE(waitForStartedPrograms());
  DrainMainQueue();

  EXPECT_EQ(on.view->scripts, std::vector<std::string>{
                                  "window.inkora&&typeof window.inkora._onDeeplinkResult==='function'&&"
                                  "window.inkora._onDeeplinkResult(true)"});
  EXPECT_EQ(answers(*on.view), "boolean true");
  EXPECT_EQ(on.view->thrown, 0);
  EXPECT_EQ(on.desktop.recorded(), std::vector<std::string>{"1 inkora:envelope/42?x=1"});
  EXPECT_EQ(openBrowserLines(on.log.text()),
            std::vector<std::string>{"[openBrowser] deeplink: inkora:envelope/42?x=1"});
}

TEST(OpenBrowserHandler, DeepLinkWithoutAHandlerIsLoggedAsFailedAndThePageGetsFalse) {
  if (!runsOnDesktop({"https"})) return;
  OnThisDesktop on;

  on.handler.didReceiveScriptMessage(text("inkora:envelope/42?x=1"));
  ASSERT_TRUE(PumpMainQueueUntil([&] { return !on.view->scripts.empty(); }));
  DrainMainQueue();

  EXPECT_EQ(answers(*on.view), "boolean false");
  ASSERT_EQ(on.view->scripts.size(), 1u);
  EXPECT_NE(on.view->scripts[0].find("._onDeeplinkResult(false)"), std::string::npos) << on.view->scripts[0];
  std::vector<std::string> lines = openBrowserLines(on.log.text());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "[openBrowser] deeplink: inkora:envelope/42?x=1");
  const std::string failed = "[openBrowser] deeplink failed: ";
  EXPECT_EQ(lines[1].rfind(failed, 0), 0u) << lines[1];
  EXPECT_GT(lines[1].size(), failed.size() + 3) << "the error's message follows: " << lines[1];
  EXPECT_TRUE(on.desktop.recorded().empty());
}

TEST(OpenBrowserHandler, OtherUrlsAreOpenedWithTheirSchemesHandlerAndNeverAnswered) {
  if (!runsOnDesktop({"inkora", "https"})) return;
  OnThisDesktop on;

  const std::vector<std::string> plain = {
      "https://example.invalid/a%20b?c",
      // Not "inkora" as written: the desktop still opens them with its inkora handler.
      "INKORA:x",
      "Inkora:envelope/42",
      // One argument, never read by a shell.
      "https://example.invalid/a'b;c&d$(id)*",
      // A relative reference is handed over too; this desktop opens nothing for it.
      "envelope/42",
  };
  for (const std::string& url : plain) on.handler.didReceiveScriptMessage(text(url));
  // The deep link's answer comes after everything above was handed over.
  on.handler.didReceiveScriptMessage(text("inkora:last"));
  ASSERT_TRUE(PumpMainQueueUntil([&] { return !on.view->scripts.empty(); }));
  ASSERT_TRUE(waitForStartedPrograms());
  DrainMainQueue();

  EXPECT_EQ(answers(*on.view), "boolean true") << "only the deep link is answered";
  EXPECT_EQ(on.view->scripts.size(), 1u);
  std::vector<std::string> expectedLines;
  for (const std::string& url : plain) expectedLines.push_back("[openBrowser] " + url);
  expectedLines.push_back("[openBrowser] deeplink: inkora:last");
  EXPECT_EQ(openBrowserLines(on.log.text()), expectedLines);
  EXPECT_EQ(sorted(on.desktop.recorded()), sorted({"1 https://example.invalid/a%20b?c", "1 INKORA:x",
                                                   "1 Inkora:envelope/42", "1 https://example.invalid/a'b;c&d$(id)*",
                                                   "1 inkora:last"}));
}

TEST(OpenBrowserHandler, BodiesThatAreNoUrlTextAreIgnoredInSilence) {
  if (!runsOnDesktop({"inkora", "https"})) return;
  OnThisDesktop on;

  const platform::ScriptValue ignored[] = {
      {Kind::NoValue, ""},
      text(""),
      {Kind::Number, "42"},
      {Kind::Object, "{\"url\":\"inkora:envelope/1\"}"},
      {Kind::Array, "[\"https://example.invalid/\"]"},
      {Kind::Boolean, "true"},
      {Kind::Null, "null"},
      // Text that the URL parser refuses (RFC 3986: no space, no quote, no raw UTF-8).
      text("https://example.invalid/a b?c"),
      text("inkora:envelope/4 2"),
      text("inkora:\"x\""),
      text("inkora:%zz"),
      text("http://[::1/"),
      text("inkora:caf\xC3\xA9"),
      text(std::string("inkora:x\0y", 10)),
  };
  for (const platform::ScriptValue& body : ignored) on.handler.didReceiveScriptMessage(body);
  // A deep link last: once it is answered, anything started above would have been too.
  on.handler.didReceiveScriptMessage(text("inkora:last"));
  ASSERT_TRUE(PumpMainQueueUntil([&] { return !on.view->scripts.empty(); }));
  ASSERT_TRUE(waitForStartedPrograms());
  DrainMainQueue();

  EXPECT_EQ(answers(*on.view), "boolean true");
  EXPECT_EQ(openBrowserLines(on.log.text()), std::vector<std::string>{"[openBrowser] deeplink: inkora:last"});
  EXPECT_EQ(on.desktop.recorded(), std::vector<std::string>{"1 inkora:last"});
}

TEST(OpenBrowserHandler, SeveralDeepLinksUnderWayAreEachOpenedAndAnswered) {
  if (!runsOnDesktop({"inkora"})) return;
  RecordingSchemeHandlers desktop = thisDesktop();
  auto view = std::make_shared<PageWebView>(kAnsweringPage);
  OpenBrowserHandler handler;
  handler.setWebView(view);

  std::vector<std::string> expected;
  for (int i = 1; i <= 12; ++i) {
    std::string url = "inkora:envelope/" + std::to_string(i);
    handler.didReceiveScriptMessage(text(url));
    expected.push_back("1 " + url);
  }
  ASSERT_TRUE(PumpMainQueueUntil([&] { return view->scripts.size() >= expected.size(); }));
  ASSERT_TRUE(waitForStartedPrograms());
  DrainMainQueue();

  std::string all;
  for (size_t i = 0; i < expected.size(); ++i) all += (i ? "," : "") + std::string("boolean true");
  EXPECT_EQ(answers(*view), all);
  EXPECT_EQ(sorted(desktop.recorded()), sorted(expected));
}

TEST(OpenBrowserHandler, AnswerGoesToTheViewOfArrivalAndCallsNothingWithoutTheCallback) {
  if (!runsOnDesktop({"inkora"})) return;
  const char* const setups[] = {
      kAnsweringPage,
      "var window = {inkora: {}};",
      "var window = {};",
      "var window = {inkora: {_onDeeplinkResult: 'not a function'}};",
  };
  std::vector<std::shared_ptr<PageWebView>> views;
  OpenBrowserHandler handler;
  for (const char* setup : setups) {
    views.push_back(std::make_shared<PageWebView>(setup));
    handler.setWebView(views.back());
    handler.didReceiveScriptMessage(text("inkora:envelope/" + std::to_string(views.size())));
  }
  // A later view changes nothing for the links already under way.
  auto later = std::make_shared<PageWebView>(kAnsweringPage);
  handler.setWebView(later);
  ASSERT_TRUE(PumpMainQueueUntil([&] {
    return std::all_of(views.begin(), views.end(), [](auto& view) { return !view->scripts.empty(); });
  }));
  ASSERT_TRUE(waitForStartedPrograms());
  DrainMainQueue();

  EXPECT_EQ(answers(*views[0]), "boolean true");
  for (auto& view : views) {
    EXPECT_EQ(view->scripts.size(), 1u);
    EXPECT_EQ(view->thrown, 0) << "the guard calls nothing and throws nothing";
  }
  EXPECT_EQ(views[3]->page.text("window.inkora._onDeeplinkResult"), "not a function");
  EXPECT_TRUE(later->scripts.empty());
}

TEST(OpenBrowserHandler, WebViewGoneBeforeTheAnswerGetsNothing) {
  // No handler for "inkora": each completion logs its failure before it answers.
  if (!runsOnDesktop({})) return;
  RecordingSchemeHandlers desktop = thisDesktop();
  StderrCapture log(desktop.root() / "system.log");
  std::vector<std::string> events;
  auto view = std::make_shared<RecordingWebView>(&events);
  OpenBrowserHandler handler;
  handler.setWebView(view);
  for (int i = 1; i <= 3; ++i) handler.didReceiveScriptMessage(text("inkora:envelope/" + std::to_string(i)));
  view.reset();
  // Gone before this one arrived.
  handler.didReceiveScriptMessage(text("inkora:envelope/4"));

  auto failures = [&] {
    std::vector<std::string> lines = openBrowserLines(log.textSoFar());
    return std::count_if(lines.begin(), lines.end(),
                         [](const std::string& line) { return line.rfind("[openBrowser] deeplink failed: ", 0) == 0; });
  };
  ASSERT_TRUE(PumpMainQueueUntil([&] { return failures() == 4; })) << log.textSoFar();
  DrainMainQueue();
  EXPECT_TRUE(events.empty()) << "a page call reached a view that was let go";
}

TEST(OpenBrowserHandler, DeepLinkIsOpenedWhenTheWebViewIsAlreadyGone) {
  if (!runsOnDesktop({"inkora"})) return;
  RecordingSchemeHandlers desktop = thisDesktop();
  OpenBrowserHandler handler;
  {
    auto view = std::make_shared<RecordingWebView>();
    handler.setWebView(view);
  }
  handler.didReceiveScriptMessage(text("inkora:envelope/9"));
  ASSERT_TRUE(PumpMainQueueUntil([&] { return !desktop.recorded().empty(); }));
  EXPECT_EQ(desktop.recorded(), std::vector<std::string>{"1 inkora:envelope/9"});
}

}  // namespace
