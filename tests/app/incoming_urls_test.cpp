/*
 * Checks handOverIncomingURLs against a RecordingWebView: for each case, which scripts it
 * evaluates, and what a stub window.inkora.handleCallback receives when those scripts run in a
 * PageRunner. Only parseable URLs whose scheme is exactly the lowercase "inkoraprinter" get
 * through, in their given order, and each single quote is escaped with a backslash so that the
 * page receives the URL unchanged.
 */
#include "app/incoming_urls.h"
#include "support/page_runner.h"
#include "support/recording_web_view.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const char* kFormat = "window.inkora && window.inkora.handleCallback('%s')";

// Puts already-escaped text into the single-quoted argument: "a\'b" gives
// "...handleCallback('a\'b')".
std::string expression(const std::string& quoted) {
  std::string out = kFormat;
  return out.replace(out.find("%s"), 2, quoted);
}

struct UrlCase {
  const char* name;
  std::vector<std::string> urls;
  std::vector<std::string> scripts;   // evaluated, in order
  std::vector<std::string> received;  // what handleCallback got, in order
};

TEST(IncomingUrls, OnlyInkoraprinterUrlsReachHandleCallbackExactlyAndInOrder) {
  const std::vector<UrlCase> cases = {
      {"plain", {"inkoraprinter://cb?code=1&state=x"}, {expression("inkoraprinter://cb?code=1&state=x")},
       {"inkoraprinter://cb?code=1&state=x"}},
      {"a quote", {"inkoraprinter://cb?x='y'&z=1"}, {expression("inkoraprinter://cb?x=\\'y\\'&z=1")},
       {"inkoraprinter://cb?x='y'&z=1"}},
      // A raw backslash is no URL character: such a text is not a URL at all.
      {"backslash and quote", {"inkoraprinter://cb?p=\\'"}, {}, {}},
      {"escaped backslash and quote", {"inkoraprinter://cb?p=%5C'"}, {expression("inkoraprinter://cb?p=%5C\\'")},
       {"inkoraprinter://cb?p=%5C'"}},
      {"capitals", {"INKORAPRINTER://cb"}, {}, {}},
      {"mixed case", {"InkoraPrinter://cb"}, {}, {}},
      {"inkora", {"inkora://open?x=1"}, {}, {}},
      {"a longer scheme", {"inkoraprinters://cb"}, {}, {}},
      {"no scheme", {"cb?x=1"}, {}, {}},
      {"not a URL", {"inkoraprinter://a b"}, {}, {}},
      {"two in order, others between",
       {"inkoraprinter://first", "https://example.com/", "inkoraprinter://second?q='1'"},
       {expression("inkoraprinter://first"), expression("inkoraprinter://second?q=\\'1\\'")},
       {"inkoraprinter://first", "inkoraprinter://second?q='1'"}},
  };
  for (const UrlCase& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingWebView view;
    handOverIncomingURLs(&view, c.urls);
    // Evaluated at once, with no hop through the main queue.
    EXPECT_EQ(view.scripts, c.scripts);
    PageRunner page("var got = []; var window = {inkora: {handleCallback: function (u) { got.push(u); }}};");
    for (const std::string& script : view.scripts) EXPECT_TRUE(page.run(script)) << script;
    // The count is asserted first, so the loop never reads past what the page recorded.
    ASSERT_EQ(page.text("got.length"), std::to_string(c.received.size()));
    for (size_t i = 0; i < c.received.size(); ++i)
      EXPECT_EQ(page.text("got[" + std::to_string(i) + "]"), c.received[i]);
  }
}

// A null view drops the URLs; on a page without window.inkora the guard makes the script succeed
// while calling nothing.
TEST(IncomingUrls, NothingWithoutAWebViewOrAPage) {
  handOverIncomingURLs(nullptr, {"inkoraprinter://cb"});  // dropped, no crash
  RecordingWebView view;
  handOverIncomingURLs(&view, {"inkoraprinter://cb"});
  ASSERT_EQ(view.scripts.size(), 1u);
  // A page that has not defined window.inkora yet: the guard makes it do nothing.
  PageRunner early("var window = {};");
  EXPECT_TRUE(early.run(view.scripts[0]));
}

}  // namespace
