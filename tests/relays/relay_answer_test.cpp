// How both relays' answers reach the page: any reply text arrives exactly,
// nothing is evaluated once the web view is gone, and a failed evaluation is logged.
#include "relays/relay_test_support.h"

#include "support/main_queue.h"
#include "support/page_runner.h"

#include <functional>

namespace {

using nlohmann::json;

// Quotes, backslashes, slashes, line breaks, tabs, the other controls, U+2028
// and U+2029 (line breaks to older JavaScript), non-ASCII letters, an emoji, a NUL.
const std::string kAwkward = std::string("\"q\" 'a' \\ \\\\u0041 </script> a/b\r\n\tend\b\f\x01\x1f\x7f") +
                             "\xE2\x80\xA8|\xE2\x80\xA9 \xC3\xA9\xC3\xA0\xC3\xB1 \xD0\x96 \xF0\x9F\x98\x80 " +
                             std::string("\0z", 2);

// A single awkward string is used as the GET id and the GET reply, as a token reply, and as the
// body of a token failure.
TEST_F(RelayTest, AnyReplyTextArrivesAsExactlyTheSameString) {
  server_->enqueue(Reply(200, kAwkward));
  server_->enqueue(Reply(200, kAwkward));
  // The 418 body ends up inside the error text, after "HTTP 418: ".
  server_->enqueue(Reply(418, kAwkward));
  postGet(json{{"id", kAwkward}, {"url", server_->url("/get")}});
  ASSERT_TRUE(waitForAnswers(1));
  postToken(json{{"endpoint", server_->url("/token")}, {"body", "a=b"}});
  ASSERT_TRUE(waitForAnswers(2));
  postToken(json{{"endpoint", server_->url("/token")}, {"body", "a=b"}});
  ASSERT_TRUE(waitForAnswers(3));
  EXPECT_EQ(answer(0), json::array({"get", kAwkward, kAwkward, nullptr}));
  EXPECT_EQ(answer(1), json::array({"token", kAwkward, nullptr}));
  EXPECT_EQ(answer(2), json::array({"token", nullptr, "HTTP 418: " + kAwkward}));
  // The writer's escaping: a solidus as \/, no raw line break in the expression.
  EXPECT_NE(view_->scripts[0].find("<\\/script> a\\/b\\r\\n\\tend\\b\\f\\u0001\\u001f"), std::string::npos)
      << view_->scripts[0];
}

// Text holding a lone invalid byte cannot be written as a JavaScript string. The call still
// happens, but that argument arrives as null.
TEST_F(RelayTest, UnwritableErrorTextReachesThePageAsNull) {
  tokenHandler_->callbackWithJSONError(std::nullopt, std::string("bad \xff text"));
  getHandler_->callbackIdResponseError("id", std::nullopt, std::string("bad \xff text"));
  ASSERT_TRUE(waitForAnswers(2));
  EXPECT_EQ(answer(0), json::array({"token", nullptr, nullptr}));
  EXPECT_EQ(answer(1), json::array({"get", "id", nullptr, nullptr}));
}

TEST_F(RelayTest, WithoutTheBridgeObjectTheAnswersCallNothing) {
  getHandler_->callbackIdResponseError("id", "text", std::nullopt);
  tokenHandler_->callbackWithJSONError("text", std::nullopt);
  ASSERT_TRUE(waitForAnswers(2));
  for (const std::string& script : view_->scripts) {
    // The window has no bridge object. run returns true only if the guarded expression does not
    // throw.
    PageRunner page("var window = {};");
    EXPECT_TRUE(page.run(script)) << script;
  }
}

TEST_F(RelayTest, NothingIsEvaluatedOrLoggedOnceTheWebViewIsGone) {
  server_->setDefaultReply(Reply(200, "late"));
  postGet(json{{"id", "g"}, {"url", server_->url("/g")}});
  postToken(json{{"endpoint", server_->url("/t")}, {"body", "a=b"}});
  postToken("not json");  // answered at once, on the main queue
  // A weak pointer is kept so weak.expired() can show that the handlers did not keep the view
  // alive.
  std::weak_ptr<RecordingWebView> weak = view_;
  // This outcome would produce a "JS callback error" line if any script were evaluated after the
  // reset.
  view_->outcome = {std::nullopt, "would be logged"};
  view_.reset();
  ASSERT_TRUE(server_->waitForRequests(2, std::chrono::seconds(20)));
  // The wait ends only once both relays have logged their replies, so both finished with no view
  // to answer.
  ASSERT_TRUE(PumpMainQueueUntil([&] { return logSinceStart().find("Response 200") != std::string::npos &&
                                                  logSinceStart().find("[httpGet] 200") != std::string::npos; }));
  settle();
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(logSinceStart().find("JS callback error"), std::string::npos) << logSinceStart();
  view_ = std::make_shared<RecordingWebView>();  // for TearDown
}

TEST_F(RelayTest, AFailedEvaluationIsLoggedWithTheWholeError) {
  // An outcome is a pair of result and error. When the error is set, the evaluation counts as
  // failed.
  const std::string description = "WebKitJavascriptError error 699: TypeError: not a function (line 1)";
  view_->outcome = {std::nullopt, description};
  getHandler_->callbackIdResponseError("id", "text", std::nullopt);
  tokenHandler_->callbackWithJSONError(std::nullopt, "boom");
  // The pumping stops at the token relay's line, and then both error lines are checked.
  ASSERT_TRUE(PumpMainQueueUntil([&] { return logSinceStart().find("[PostTokenHandler] JS callback") != std::string::npos; }));
  std::string log = logSinceStart();
  EXPECT_NE(log.find("] [httpGet] JS callback error: " + description + "\n"), std::string::npos) << log;
  EXPECT_NE(log.find("] [PostTokenHandler] JS callback error: " + description + "\n"), std::string::npos) << log;

  // The engine's description quotes the failed expression, values and all: the
  // token relay withholds its values from the log, the GET relay's stand.
  auto failWith = [&](const std::string& text, const std::function<void()>& call) {
    view_->outcome = {std::nullopt, text};
    // The current count is saved so each call waits for exactly one more evaluation.
    size_t evaluated = view_->scripts.size();
    call();
    ASSERT_TRUE(waitForAnswers(evaluated + 1));
  };
  failWith(R"(TypeError (In 'f("at-SECRET", null)'))",
           [&] { tokenHandler_->callbackWithJSONError("at-SECRET", std::nullopt); });
  failWith(R"(TypeError (In 'f(null, "HTTP 400: rt-SECRET")'))",
           [&] { tokenHandler_->callbackWithJSONError(std::nullopt, "HTTP 400: rt-SECRET"); });
  failWith(R"(TypeError (In 'f("id", "get-text", null)'))",
           [&] { getHandler_->callbackIdResponseError("id", "get-text", std::nullopt); });
  // "get-text" reaches the log only through the third failure, so all three have been logged by
  // then.
  ASSERT_TRUE(PumpMainQueueUntil([&] { return logSinceStart().find("get-text") != std::string::npos; }));
  log = logSinceStart();
  EXPECT_EQ(log.find("SECRET"), std::string::npos) << log;
  // The token relay replaces each quoted string in the description with <withheld> and leaves null
  // as it is.
  EXPECT_NE(log.find("] [PostTokenHandler] JS callback error: TypeError (In 'f(<withheld>, null)')\n"),
            std::string::npos) << log;
  EXPECT_NE(log.find("] [PostTokenHandler] JS callback error: TypeError (In 'f(null, <withheld>)')\n"),
            std::string::npos) << log;
  EXPECT_NE(log.find(R"(] [httpGet] JS callback error: TypeError (In 'f("id", "get-text", null)'))" "\n"),
            std::string::npos) << log;

  // A successful evaluation logs nothing.
  view_->outcome = {"undefined", std::nullopt};
  // This is the size of the log before the two successful evaluations, which must add nothing to
  // it.
  size_t before = log.size();
  getHandler_->callbackIdResponseError("id", "text", std::nullopt);
  tokenHandler_->callbackWithJSONError("text", std::nullopt);
  // Seven answers: 2 from the first evaluations, 3 from failWith and 2 more here.
  ASSERT_TRUE(waitForAnswers(7));
  settle();
  EXPECT_EQ(logSinceStart().size(), before) << logSinceStart();
}

}  // namespace
