// The token relay: which messages it answers, what it posts, how each outcome
// becomes the page's answer, and that no secret reaches the log.
#include "relays/relay_test_support.h"

#include <regex>
#include <set>

namespace {

using namespace std::chrono_literals;
using Kind = platform::ScriptValue::Kind;
using nlohmann::json;

// Expected answer when the message body is not a string. Each answer decodes as the relay's name,
// then the callback's arguments: here a null response and the error text.
const json kInvalidBody = json::array({"token", nullptr, "Invalid message body"});
// Expected answer when the body is a string but does not hold an object with a string endpoint and
// a string body.
const json kMissing = json::array({"token", nullptr, "Missing endpoint or body"});

// Fourteen messages that can never be sent. Each still gets its own error answer, with no request
// made and no log line written.
TEST_F(RelayTest, TokenMessagesThatCannotBeSentAreAnsweredWithoutALine) {
  const std::string endpoint = server_->url("/token");
  // The first value holds a usable endpoint and body, but it arrives as an Object and not as a
  // String, so it is refused too. Only string bodies are read.
  const platform::ScriptValue others[] = {
      {Kind::Object, json{{"endpoint", endpoint}, {"body", "a=b"}}.dump()}, {Kind::Array, "[]"},
      {Kind::Number, "42"}, {Kind::Boolean, "false"}, {Kind::Null, "null"}, {Kind::NoValue, ""},
  };
  for (const platform::ScriptValue& body : others) postTokenValue(body);
  // Each text fails in its own way: the endpoint is not a string, the body is null, one of the two
  // keys is missing, the body is an object, the value is an array, or the text is not JSON or is
  // empty.
  const std::string texts[] = {
      json{{"endpoint", 5}, {"body", "a=b"}}.dump(),
      json{{"endpoint", endpoint}, {"body", nullptr}}.dump(),
      json{{"body", "a=b"}}.dump(),
      json{{"endpoint", endpoint}}.dump(),
      json{{"endpoint", endpoint}, {"body", {{"a", "b"}}}}.dump(),
      json::array({endpoint, "a=b"}).dump(),
      "not json",
      "",
  };
  for (const std::string& text : texts) postToken(text);
  // This is checked before the queue is pumped, because even an immediate refusal is evaluated
  // only from the main queue.
  EXPECT_TRUE(view_->scripts.empty()) << "an answer waits for the main queue, also on the main thread";
  // 6 + 8 = 14 answers are expected. waitForAnswers pumps the main queue until the view has
  // recorded that many scripts.
  ASSERT_TRUE(waitForAnswers(std::size(others) + std::size(texts)));
  // Answers keep posting order, so indexes 0 to 5 are the non-string values and 6 to 13 are the
  // texts.
  for (size_t i = 0; i < std::size(others); ++i) EXPECT_EQ(answer(i), kInvalidBody) << i;
  for (size_t i = 0; i < std::size(texts); ++i) EXPECT_EQ(answer(std::size(others) + i), kMissing) << texts[i];
  // The expression checks that the bridge object exists before calling the callback.
  EXPECT_EQ(view_->scripts[0], R"(window.inkora && window.inkora._onTokenResponse(null, "Invalid message body"))");
  // This pumps again for a while, so an extra, late answer would show up in the count below.
  settle();
  EXPECT_EQ(view_->scripts.size(), std::size(others) + std::size(texts));
  EXPECT_EQ(logSinceStart(), "");
  EXPECT_EQ(server_->requestCount(), 0u);
}

TEST_F(RelayTest, RefusedEndpointIsInvalidUrlWithNoPostLine) {
  // The space in the host makes the URL unparsable, so the answer is an error and no request is
  // sent.
  postToken(json{{"endpoint", "http://exa mple.com/token"}, {"body", "code=1"}});
  ASSERT_TRUE(waitForAnswers(1));
  EXPECT_EQ(view_->scripts[0], R"(window.inkora && window.inkora._onTokenResponse(null, "Invalid URL"))");
  EXPECT_EQ(logSinceStart(), "");
  EXPECT_EQ(server_->requestCount(), 0u);
}

TEST_F(RelayTest, TokenRepliesAndFailuresCarryTheWholeTextButTheLogOnlyItsLength) {
  struct Case {
    TestHttpReply reply;
    json response;
    json error;
  };
  // The secrets are marked SECRET so the log scan at the end can find any leak.
  const std::string tokens = R"({"access_token":"at-SECRET-1","refresh_token":"rt-SECRET-2","expires_in":3600})";
  const std::string refusal = R"({"error":"invalid_grant","error_description":"code \"x\" expired"})";
  // Statuses 200 to 299 give the body as the response with a null error. Statuses from 300 up give
  // a null response and "HTTP <status>: <body>". For example, a 401 with an empty body gives "HTTP
  // 401: ". Bodies that are not UTF-8 reach the page as "{}".
  const Case cases[] = {
      {Reply(200, tokens, {{"Content-Type", "application/json"}}), tokens, nullptr},
      {Reply(299, "ok"), "ok", nullptr},
      {Reply(200, ""), "", nullptr},
      {Reply(200, "\xc3(\xff"), "{}", nullptr},  // not UTF-8
      {Reply(300, "at-SECRET-3"), nullptr, "HTTP 300: at-SECRET-3"},
      {Reply(400, refusal, {{"Content-Type", "application/json"}}), nullptr, "HTTP 400: " + refusal},
      {Reply(401, ""), nullptr, "HTTP 401: "},
      {Reply(500, "\xff\xfe"), nullptr, "HTTP 500: {}"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].reply.status);
    // Each post uses the next queued reply, so case i is answer i.
    server_->enqueue(cases[i].reply);
    postToken(json{{"endpoint", server_->url("/oauth/token")}, {"body", "grant_type=authorization_code&code=c-SECRET-4"}});
    ASSERT_TRUE(waitForAnswers(i + 1));
    EXPECT_EQ(answer(i), json::array({"token", cases[i].response, cases[i].error}));
    // The log gives the status and the byte count of the body as received. For the non-UTF-8 case
    // that is 3, not the length of "{}".
    std::string line = "] [PostTokenHandler] Response " + std::to_string(cases[i].reply.status) + ": " +
                       std::to_string(cases[i].reply.body.size()) + " bytes\n";
    EXPECT_NE(logSinceStart().find(line), std::string::npos) << line << logSinceStart();
  }
  // The 400's quotation marks reach the page escaped inside one literal.
  EXPECT_NE(view_->scripts[5].find(R"("HTTP 400: {\"error\":\"invalid_grant\")"), std::string::npos) << view_->scripts[5];

  std::string log = logSinceStart();
  // The POST line names the endpoint only, never the form.
  EXPECT_NE(log.find("] [PostTokenHandler] POST " + server_->url("/oauth/token") + "\n"), std::string::npos) << log;
  // No part of the form, the token reply or the refusal may show up in the log.
  for (const char* secret : {"SECRET", "grant_type", "invalid_grant", "access_token"})
    EXPECT_EQ(log.find(secret), std::string::npos) << secret << "\n" << log;
}

TEST_F(RelayTest, StatusBelow200IsAFailureForTheTokenRelayToo) {
  platform::UrlTaskResult result;
  result.response = platform::UrlResponse{true, 199, "http://127.0.0.1/", {}};
  result.data = "early";
  // requestDidComplete is fed directly, with no server involved. A 199 falls below the success
  // range, and "early" is the 5 bytes logged.
  tokenHandler_->requestDidComplete(result);
  ASSERT_TRUE(waitForAnswers(1));
  EXPECT_EQ(answer(0), json::array({"token", nullptr, "HTTP 199: early"}));
  EXPECT_NE(logSinceStart().find("] [PostTokenHandler] Response 199: 5 bytes\n"), std::string::npos);
}

TEST_F(RelayTest, TokenRequestIsTheFormTextUnchangedAsAFormPost) {
  // Percent escapes, plus signs, raw non-ASCII bytes, a slash and a quote must all be posted byte
  // for byte, without re-encoding.
  const std::string form = "grant_type=refresh_token&refresh_token=r%2Bt%3D%3D&scope=a+b&x=%E2%82%AC&raw=\xC3\xA9/\"";
  postToken(json{{"endpoint", server_->url("/oauth/token?tenant=t1")}, {"body", form}});
  ASSERT_TRUE(waitForAnswers(1));
  // An empty form is still posted, with a Content-Length of 0.
  postToken(json{{"endpoint", server_->url("/empty")}, {"body", ""}});
  ASSERT_TRUE(waitForAnswers(2));

  auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 2u);
  const std::string bodies[] = {form, ""};
  const std::string targets[] = {"/oauth/token?tenant=t1", "/empty"};
  for (size_t i = 0; i < 2; ++i) {
    const RecordedRequest& request = requests[i];
    // The request line keeps the endpoint's query string.
    EXPECT_EQ(request.head.substr(0, request.head.find("\r\n")), "POST " + targets[i] + " HTTP/1.1");
    // Content-Type is ours; the others are the session's own fields.
    EXPECT_EQ(request.headerNames(), (std::vector<std::string>{"Host", "User-Agent", "Accept", "Accept-Encoding",
                                                               "Content-Type", "Content-Length"}))
        << request.head;
    EXPECT_EQ(request.header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(request.header("Content-Length"), std::to_string(bodies[i].size()));
    EXPECT_EQ(request.body, bodies[i]);
  }
  std::string log = logSinceStart();
  EXPECT_EQ(log.find("refresh_token"), std::string::npos) << log;
  // Not even the form's length, as a number of its own (the server's port may hold the same digits).
  EXPECT_FALSE(std::regex_search(log, std::regex("(^|[^0-9])" + std::to_string(form.size()) + "([^0-9]|$)")))
      << "not even the form's length: " << log;
}

TEST_F(RelayTest, TokenTransportErrorsAnswerWithTheirDescription) {
  ClosedPort refused;
  // Every request here gets this default reply. The "/closing" endpoint relies on it to fail
  // without a status.
  server_->setDefaultReply({200, "OK", {}, "", 0ms, true});
  // The three endpoints are a port with nothing listening, a server reply that fails, and a
  // relative URL.
  const std::string endpoints[] = {"http://127.0.0.1:" + std::to_string(refused.port()) + "/token",
                                   server_->url("/closing"), "relative/token"};
  for (const std::string& endpoint : endpoints) postToken(json{{"endpoint", endpoint}, {"body", "code=c-SECRET"}});
  ASSERT_TRUE(waitForAnswers(std::size(endpoints)));
  std::string log = logSinceStart();
  for (size_t i = 0; i < std::size(endpoints); ++i) {
    json got = answer(i);
    ASSERT_EQ(got.size(), 3u) << got;
    EXPECT_EQ(got[1], nullptr);
    ASSERT_TRUE(got[2].is_string()) << got;
    std::string description = got[2];
    // The wording comes from the transport, so the test only asks for a description that is not
    // trivially short.
    EXPECT_GE(description.size(), 8u) << description;
    // The page gets the same description that the network error line logs.
    EXPECT_NE(log.find("] [PostTokenHandler] Network error: " + description + "\n"), std::string::npos) << log;
  }
  EXPECT_EQ(log.find("SECRET"), std::string::npos) << log;
}

TEST_F(RelayTest, TokenPostFollowsRedirectsByTheSessionsRule) {
  // 301, 302 and 303 turn the POST into a GET without its body; 307 and 308 post again.
  struct Case {
    int status;
    std::string method;
    std::string body;
  };
  const Case cases[] = {{302, "GET", ""}, {303, "GET", ""}, {307, "POST", "code=1"}, {308, "POST", "code=1"}};
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].status);
    // Each round queues the redirect and the reply from /final, so every post makes two requests.
    server_->enqueue(Reply(cases[i].status, "", {{"Location", "/final"}}));
    server_->enqueue(Reply(200, "final-reply"));
    postToken(json{{"endpoint", server_->url("/token")}, {"body", "code=1"}});
    ASSERT_TRUE(waitForAnswers(i + 1));
    EXPECT_EQ(answer(i), json::array({"token", "final-reply", nullptr}));
    auto requests = server_->requests();
    // Requests pile up across rounds: two per case so far.
    ASSERT_EQ(requests.size(), 2 * (i + 1));
    const RecordedRequest& again = requests.back();
    EXPECT_EQ(again.target, "/final");
    EXPECT_EQ(again.method, cases[i].method);
    EXPECT_EQ(again.body, cases[i].body);
  }
  std::string log = logSinceStart();
  // No "Response 30x" line may appear, because only the final 200 is logged.
  EXPECT_EQ(log.find("Response 30"), std::string::npos) << "only the final status is logged: " << log;
}

}  // namespace
