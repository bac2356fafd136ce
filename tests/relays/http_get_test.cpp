// The HTTP GET relay: which messages it answers, what it sends, and how each
// outcome of the request becomes the page's answer and the log's lines.
#include "relays/relay_test_support.h"
#include "support/test_files.h"

#include <sys/stat.h>

#include <set>

namespace {

using namespace std::chrono_literals;
using Kind = platform::ScriptValue::Kind;
using nlohmann::json;

// Begins at the closing bracket of the line's leading tag, so it matches whatever the line starts
// with, and ends at the newline, so each match is one whole log line.
constexpr const char* kInvalidMessage = "] [httpGet] Invalid message -- missing id or url\n";

// Counts matches that do not overlap, because each search resumes just past the previous match:
// for "aaaa" and "aa" the count is 2, not 3.
size_t occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

TEST_F(RelayTest, GetMessagesWithoutStringIdAndUrlAreNeverAnswered) {
  const std::string url = server_->url("/x");
  // Not a string: ignored without a word.
  const platform::ScriptValue others[] = {
      {Kind::Object, json{{"id", "a"}, {"url", url}}.dump()}, {Kind::Array, "[\"a\"]"}, {Kind::Number, "42"},
      {Kind::Boolean, "true"}, {Kind::Null, "null"}, {Kind::NoValue, ""},
  };
  // Each value keeps its own kind; only a string kind is ever parsed, so none of these reaches the
  // log.
  for (const platform::ScriptValue& body : others) postGetValue(body);
  // Lets the posted messages be handled before the log is read; without it an empty log would
  // prove nothing.
  settle();
  EXPECT_EQ(logSinceStart(), "");

  // A string whose members are not both strings: one log line each.
  const std::string texts[] = {
      json{{"id", 7}, {"url", url}}.dump(),         json{{"id", nullptr}, {"url", url}}.dump(),
      json{{"id", "a"}}.dump(),                     json{{"id", "a"}, {"url", 5}}.dump(),
      json{{"id", "a"}, {"url", {{"href", url}}}}.dump(), json::array({"a", url}).dump(),
      "not json",                                   "",
      "{\"id\":\"a\",\"url\":\"" + url + "\"",  // cut short
  };
  // Nine texts: wrong member types, a missing url, a non-object, text that is not JSON, an empty
  // string and a cut-off object.
  for (const std::string& text : texts) postGet(text);
  settle();
  std::string log = logSinceStart();
  EXPECT_EQ(occurrences(log, kInvalidMessage), std::size(texts)) << log;
  // Equal to the count above, so each logged line is the invalid-message line and nothing else was
  // written.
  EXPECT_EQ(occurrences(log, "\n"), std::size(texts)) << log;
  EXPECT_TRUE(view_->scripts.empty());
  EXPECT_EQ(server_->requestCount(), 0u);
}

TEST_F(RelayTest, RefusedUrlIsAnsweredLaterWithNoRequestAndNoLine) {
  postGet(json{{"id", "a1"}, {"url", "http://exa mple.com/"}});
  postGet(json{{"id", "a2"}, {"url", "not a url"}});
  // Checked straight after posting: a refused URL still gets its answer only later, through the
  // main queue.
  EXPECT_TRUE(view_->scripts.empty()) << "an answer waits for the main queue, also on the main thread";
  ASSERT_TRUE(waitForAnswers(2));
  // The raw script the page receives; answer() gives the same thing decoded as ["get", id,
  // response, error], as the next check shows.
  EXPECT_EQ(view_->scripts[0], R"(window.inkora && window.inkora._onHttpGetResponse("a1", null, "Invalid URL"))");
  EXPECT_EQ(answer(1), json::array({"get", "a2", nullptr, "Invalid URL"}));
  EXPECT_EQ(logSinceStart(), "");
  EXPECT_EQ(server_->requestCount(), 0u);
}

TEST_F(RelayTest, OnlyStatuses200To299PassTheReplyOn) {
  struct Case {
    TestHttpReply reply;
    json response;  // string or null
    json error;
  };
  // Successes hand back the body as text and a null error; any other status gives a null response
  // and "HTTP <status>". A body that is not UTF-8 turns into the empty string, and a declared
  // charset changes nothing for this ASCII body.
  const Case cases[] = {
      {Reply(200, "[1,2]"), "[1,2]", nullptr},
      {Reply(299, "edge"), "edge", nullptr},
      {Reply(200, ""), "", nullptr},
      {Reply(200, "\xc3(\xff"), "", nullptr},  // not UTF-8: the empty text
      {Reply(200, "plain", {{"Content-Type", "text/html; charset=iso-8859-1"}}), "plain", nullptr},
      {Reply(300, "choices"), nullptr, "HTTP 300"},
      {Reply(304, ""), nullptr, "HTTP 304"},
      {Reply(400, R"({"error":"bad"})", {{"Content-Type", "application/json"}}), nullptr, "HTTP 400"},
      {Reply(404, "missing"), nullptr, "HTTP 404"},
      {Reply(500, "\xff\xfe"), nullptr, "HTTP 500"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].reply.status);
    server_->enqueue(cases[i].reply);
    // The encoded query must show in the log exactly as it was sent.
    const std::string url = server_->url("/case/" + std::to_string(i) + "?q=a%20b");
    // An extra member does not make the message invalid.
    postGet(json{{"id", "c" + std::to_string(i)}, {"url", url}, {"other", 1}});
    ASSERT_TRUE(waitForAnswers(i + 1));
    EXPECT_EQ(answer(i), json::array({"get", "c" + std::to_string(i), cases[i].response, cases[i].error}));
    std::string log = logSinceStart();
    // Each request leaves two lines: the GET line before it and the status line after it, both
    // naming the URL.
    EXPECT_NE(log.find("] [httpGet] GET " + url + "\n"), std::string::npos) << log;
    EXPECT_NE(log.find("] [httpGet] " + std::to_string(cases[i].reply.status) + " " + url + "\n"), std::string::npos)
        << log;
  }
  // The log names the URLs, never a reply.
  std::string log = logSinceStart();
  for (const char* body : {"[1,2]", "choices", "missing", "bad"}) EXPECT_EQ(log.find(body), std::string::npos) << body;
}

TEST_F(RelayTest, StatusBelow200IsAFailure) {
  // HTTP/1.1 carries no final 1xx reply: curl takes a 199 for an interim answer
  // and waits for the real one, which never comes. Never a success.
  server_->enqueue(Reply(199, "early"));
  postGet(json{{"id", "wire"}, {"url", server_->url("/early")}});
  ASSERT_TRUE(waitForAnswers(1));
  // Only the shape is checked, since the transport's error text is not fixed.
  json wire = answer(0);
  EXPECT_EQ(wire[2], nullptr) << wire;
  EXPECT_TRUE(wire[3].is_string()) << wire;

  // A 199 as the final status, handed to the completion itself.
  platform::UrlTaskResult result;
  // The response carries its own URL, but the log line below names the URL passed to the
  // completion ("/e"), not this one.
  result.response = platform::UrlResponse{true, 199, "http://127.0.0.1/", {}};
  result.data = "early";
  // Calls the completion directly with id "direct", so a final 199 is tested without any network.
  getHandler_->requestDidComplete("direct", "http://127.0.0.1/e", result);
  ASSERT_TRUE(waitForAnswers(2));
  EXPECT_EQ(answer(1), json::array({"get", "direct", nullptr, "HTTP 199"}));
  EXPECT_NE(logSinceStart().find("] [httpGet] 199 http://127.0.0.1/e\n"), std::string::npos);
}

TEST_F(RelayTest, GetRequestIsAcceptJsonWithNoBodyAndNeverFromACache) {
  // The first reply lets a cache keep it for an hour, with a validator; the second request must
  // still reach the server and get "second".
  server_->enqueue(Reply(200, "first", {{"Cache-Control", "max-age=3600"}, {"ETag", "\"v1\""}}));
  server_->enqueue(Reply(200, "second"));
  const std::string url = server_->url("/data.json?x=1&y=%2F");
  postGet(json{{"id", "1"}, {"url", url}});
  ASSERT_TRUE(waitForAnswers(1));
  postGet(json{{"id", "2"}, {"url", url}});
  ASSERT_TRUE(waitForAnswers(2));
  EXPECT_EQ(answer(0), json::array({"get", "1", "first", nullptr}));
  EXPECT_EQ(answer(1), json::array({"get", "2", "second", nullptr}));

  auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const RecordedRequest& request : requests) {
    // The request line keeps the query's percent-encoding as given.
    EXPECT_EQ(request.head.substr(0, request.head.find("\r\n")), "GET /data.json?x=1&y=%2F HTTP/1.1");
    // Accept is ours; the others are the session's own fields.
    EXPECT_EQ(request.headerNames(), (std::vector<std::string>{"Host", "User-Agent", "Accept-Encoding", "Accept"}))
        << request.head;
    EXPECT_EQ(request.headerLines.back(), "Accept: application/json");
    EXPECT_EQ(request.header("Host"), "127.0.0.1:" + std::to_string(server_->port()));
    EXPECT_TRUE(request.body.empty());
    EXPECT_TRUE(request.head.ends_with("\r\n\r\n"));
  }
  // A request built from a cached entry would send the ETag back; its absence shows nothing was
  // stored.
  EXPECT_FALSE(requests[1].header("If-None-Match")) << "nothing was kept of the first reply";
}

TEST_F(RelayTest, RedirectIsFollowedAndTheFinalStatusCounts) {
  server_->enqueue(Reply(302, "", {{"Location", "/final"}}));
  server_->enqueue(Reply(200, "final-text"));
  const std::string url = server_->url("/start");
  postGet(json{{"id", "r"}, {"url", url}});
  ASSERT_TRUE(waitForAnswers(1));
  EXPECT_EQ(answer(0), json::array({"get", "r", "final-text", nullptr}));
  auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 2u);
  // The redirect was followed to its target, and the Accept field went with it.
  EXPECT_EQ(requests[1].target, "/final");
  EXPECT_EQ(requests[1].header("Accept"), "application/json");
  std::string log = logSinceStart();
  EXPECT_NE(log.find("] [httpGet] 200 " + url + "\n"), std::string::npos) << log;
  // Only the final status is logged, against the starting URL; the 302 leaves no trace.
  EXPECT_EQ(log.find("302"), std::string::npos) << log;
}

TEST_F(RelayTest, GetTransportErrorsAnswerWithTheirDescription) {
  ClosedPort refused;
  server_->setDefaultReply({200, "OK", {}, "", 0ms, true});  // closes without a word
  // Four failures: a refused connection, a connection closed without a reply, an unsupported
  // scheme and a relative path.
  const std::string urls[] = {
      "http://127.0.0.1:" + std::to_string(refused.port()) + "/",
      server_->url("/closing"),
      "gopher://127.0.0.1/x",
      "relative/path",
  };
  for (size_t i = 0; i < std::size(urls); ++i) postGet(json{{"id", std::to_string(i)}, {"url", urls[i]}});
  // Answers may arrive in any order, so the ids are gathered into a set rather than matched by
  // position.
  ASSERT_TRUE(waitForAnswers(std::size(urls)));
  std::string log = logSinceStart();
  std::set<std::string> ids;
  for (size_t i = 0; i < std::size(urls); ++i) {
    json got = answer(i);
    ASSERT_EQ(got.size(), 4u) << got;
    ids.insert(got[1].get<std::string>());
    EXPECT_EQ(got[2], nullptr);
    ASSERT_TRUE(got[3].is_string()) << got;
    std::string description = got[3];
    // Requires a real description, not an empty or stub string.
    EXPECT_GE(description.size(), 8u) << description;
    // The error line in the log carries the same text as the answer.
    EXPECT_NE(log.find("] [httpGet] Error: " + description + "\n"), std::string::npos) << log;
    EXPECT_NE(log.find("] [httpGet] GET " + urls[i] + "\n"), std::string::npos) << log;
  }
  EXPECT_EQ(ids, (std::set<std::string>{"0", "1", "2", "3"}));
}

TEST_F(RelayTest, FileUrlIsInvalidUrlWithoutReadingTheFile) {
  // A FIFO with no writer: reading it would block, so an answer shows it was not read.
  TempDir dir;
  auto fifo = dir.path() / "reply.json";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string url = "file://" + fifo.string();
  postGet(json{{"id", "f"}, {"url", url}});
  // The token handler gets the same file URL, so both relays are shown to refuse it.
  postToken(json{{"endpoint", url}, {"body", "a=b"}});
  ASSERT_TRUE(waitForAnswers(2, 10s));
  // A set, because the two handlers may answer in either order.
  std::set<json> answers = {answer(0), answer(1)};
  EXPECT_EQ(answers, (std::set<json>{json::array({"get", "f", nullptr, "Invalid URL"}),
                                     json::array({"token", nullptr, "Invalid URL"})}));
  // The request line is there, nothing after it.
  std::string log = logSinceStart();
  // Exactly two lines: each handler's request line, with no status or error line after it.
  EXPECT_EQ(occurrences(log, "\n"), 2u) << log;
  EXPECT_NE(log.find("] [httpGet] GET " + url + "\n"), std::string::npos) << log;
  EXPECT_NE(log.find("] [PostTokenHandler] POST " + url + "\n"), std::string::npos) << log;
}

}  // namespace
