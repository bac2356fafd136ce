// How the service's answer, or its absence, becomes the page's reply.
#include "documents/upload_test_support.h"
#include "support/main_queue.h"

#include <iterator>
#include <set>
#include <sstream>

namespace {

using namespace std::chrono_literals;

// One scripted server answer paired with the page reply and the log line it must produce.
struct ReplyCase {
  std::string label;
  TestHttpReply answer;
  nlohmann::json expected;  // the record's member besides "path"
  std::string logLine;      // expected in the log, after the tag
};

// Adds helpers that run reply cases one at a time against a single queued file.
class UploadReplyTest : public UploadTest {
 protected:
  // Uploads PATH once per case, one after the other, and checks each reply.
  void expectReplies(const std::string& path, const std::vector<ReplyCase>& cases) {
    // Cases run strictly in sequence, so the i-th reply the page receives belongs to the i-th
    // case. waitForReplies counts all replies so far, which is why it waits for i + 1.
    for (size_t i = 0; i < cases.size(); ++i) {
      SCOPED_TRACE(cases[i].label);
      // The answer is queued before the post, so the request this post makes is the one that
      // receives it.
      server_->enqueue(cases[i].answer);
      post(message(path));
      // An ASSERT here ends the whole loop on a timeout, so later cases are not checked against
      // replies that never came.
      ASSERT_TRUE(waitForReplies(i + 1));
      nlohmann::json expected = cases[i].expected;
      // Every record the page receives carries the uploaded path next to its one outcome member,
      // so the path is added here rather than written into each case.
      expected["path"] = path;
      EXPECT_EQ(reply(i), expected);
    }
  }

  // Uploads once per case, one after the other, and checks reply and log line.
  void check(const std::vector<ReplyCase>& cases) {
    std::string path = queueFile("doc.pdf", "%PDF-1.4");
    expectReplies(path, cases);
    std::string log = logSinceStart();
    // The pattern spans from the closing bracket before the tag to the newline, so the case's text
    // must be the whole rest of its line and not merely a prefix of it.
    for (const ReplyCase& c : cases)
      EXPECT_NE(log.find("] [uploadPrintedFile] " + c.logLine + "\n"), std::string::npos) << c.label << "\n" << log;
    // The queued file stays on disk after every outcome, failed or not.
    EXPECT_TRUE(std::filesystem::exists(path));
  }
};

// Builds a plain reply: no extra headers, no delay, and a final false so the server answers rather
// than closing the connection.
TestHttpReply answer(int status, std::string body) { return {status, "Reason", {}, std::move(body), 0ms, false}; }

const std::string kGood = R"({"data":{"alphaCreateEnvelope":{"id":"ENV-9"}}})";

// A 300 is an error even when it carries a valid envelope. The error body is logged verbatim, and
// a body that is not UTF-8 is logged as "(null)".
TEST_F(UploadReplyTest, OnlyStatusesFrom200To299ReachTheJsonChecks) {
  check({
      {"200", answer(200, kGood), {{"envelopeId", "ENV-9"}}, "OK -> envelope ENV-9"},
      {"299", answer(299, kGood), {{"envelopeId", "ENV-9"}}, "OK -> envelope ENV-9"},
      {"300", answer(300, kGood), {{"error", "HTTP 300"}}, "HTTP 300: " + kGood},
      {"401", answer(401, "token expired"), {{"error", "HTTP 401"}}, "HTTP 401: token expired"},
      {"500 not UTF-8", answer(500, "\xff\xfe"), {{"error", "HTTP 500"}}, "HTTP 500: (null)"},
  });
}

// When errors is a non-empty array, its first element decides: its message string becomes the
// error text, and anything else falls back to "GraphQL error". An empty or non-array errors member
// is ignored and the id wins.
TEST_F(UploadReplyTest, ErrorsWinOverDataAndTheFirstMessageIsTheErrorText) {
  check({
      {"errors and data", answer(200, R"({"errors":[{"message":"Envelope quota reached"},{"message":"second"}],)"
                                      R"("data":{"alphaCreateEnvelope":{"id":"ENV-9"}}})"),
       {{"error", "Envelope quota reached"}}, "GraphQL error: Envelope quota reached"},
      {"empty message", answer(200, R"({"errors":[{"message":""}]})"), {{"error", ""}}, "GraphQL error: "},
      {"first not an object", answer(200, R"({"errors":["boom",{"message":"later"}]})"),
       {{"error", "GraphQL error"}}, "GraphQL error: GraphQL error"},
      {"message not a string", answer(200, R"({"errors":[{"message":7}]})"), {{"error", "GraphQL error"}},
       "GraphQL error: GraphQL error"},
      {"empty errors with id", answer(200, R"({"errors":[],"data":{"alphaCreateEnvelope":{"id":"ENV-7"}}})"),
       {{"envelopeId", "ENV-7"}}, "OK -> envelope ENV-7"},
      {"errors not an array", answer(200, R"({"errors":{"message":"x"},"data":{"alphaCreateEnvelope":{"id":"E/8"}}})"),
       {{"envelopeId", "E/8"}}, "OK -> envelope E/8"},
  });
}

// Any 200 body without a non-empty string id becomes the same error, and the whole body is logged
// after it. The cases include empty and numeric ids, non-JSON, arrays, null objects and an empty
// body.
TEST_F(UploadReplyTest, WithoutAUsableIdTheWholeBodyIsLogged) {
  const std::string bodies[] = {
      R"({"data":{"alphaCreateEnvelope":{"id":""}}})", R"({"data":{"alphaCreateEnvelope":{"id":12}}})",
      "<html>gateway</html>", R"(["data"])", R"({"data":{"alphaCreateEnvelope":null}})", R"({"data":null})", "",
  };
  std::vector<ReplyCase> cases;
  for (const std::string& body : bodies)
    cases.push_back({body, answer(200, body), {{"error", "Missing envelope id in response"}},
                     "Missing envelope id in response: " + body});
  // A body that is not valid UTF-8 is logged as "(null)" instead of its bytes.
  cases.push_back({"not UTF-8", answer(200, "\xc3("), {{"error", "Missing envelope id in response"}},
                   "Missing envelope id in response: (null)"});
  check(cases);
}

// Three different transport failures: nothing listening on the port, a server that closes without
// answering, and an unsupported scheme. Each gives a string error that is also logged after
// "Network error: ".
TEST_F(UploadTest, TransportFailuresAnswerWithTheirDescription) {
  std::string path = queueFile("doc.pdf", "%PDF");
  server_->setDefaultReply({200, "OK", {}, "", 0ms, true});  // closes without a word
  const std::string endpoints[] = {
      "http://127.0.0.1:" + std::to_string(UnusedLoopbackPort()) + "/graphql",
      server_->url("/graphql"),
      "gopher://127.0.0.1/x",
  };
  // All three are posted at once, which is fine here because each case is checked the same way
  // whatever order the replies arrive in.
  for (const std::string& endpoint : endpoints) post(message(path, endpoint));
  ASSERT_TRUE(waitForReplies(std::size(endpoints)));
  std::string log = logSinceStart();
  for (size_t i = 0; i < std::size(endpoints); ++i) {
    nlohmann::json record = reply(i);
    EXPECT_EQ(record["path"], path);
    ASSERT_TRUE(record["error"].is_string());
    std::string description = record["error"];
    // Only asks for a real description, at least 8 bytes, not a particular wording.
    EXPECT_GE(description.size(), 8u) << description;
    EXPECT_NE(log.find("] [uploadPrintedFile] Network error: " + description + "\n"), std::string::npos) << log;
  }
}

TEST_F(UploadTest, EndpointThatIsNoUrlOrNoHttpIsInvalidUrl) {
  std::string path = queueFile("doc.pdf", "%PDF");
  // Refused by the parser: no request, no "Uploading" line. A file URL parses
  // but is answered without HTTP (and without reading the named file).
  const std::pair<std::string, bool> endpoints[] = {
      {"http://exa mple.com/graphql", false}, {"not a url", false}, {"file://" + path, true}};
  for (const auto& [endpoint, parses] : endpoints) post(message(path, endpoint));
  ASSERT_TRUE(waitForReplies(std::size(endpoints)));
  for (size_t i = 0; i < std::size(endpoints); ++i)
    EXPECT_EQ(reply(i), (nlohmann::json{{"path", path}, {"error", "Invalid URL"}}));
  std::string log = logSinceStart();
  // The file URL gets past parsing, so it logs "Uploading" once. The two unparsable endpoints log
  // nothing.
  ASSERT_NE(log.find("Uploading doc.pdf"), std::string::npos) << log;
  // First and last match at the same offset means there is exactly one such line.
  EXPECT_EQ(log.find("Uploading doc.pdf"), log.rfind("Uploading doc.pdf")) << "only the file URL was requested";
  EXPECT_EQ(log.find("Network error"), std::string::npos);
  // None of the three endpoints reaches the test server.
  EXPECT_EQ(server_->requestCount(), 0u);
  EXPECT_TRUE(std::filesystem::exists(path));
}

TEST_F(UploadTest, StatusBelow200IsAnHttpError) {
  // HTTP/1.1 carries no final 1xx reply over the wire (curl takes one for an
  // interim answer), so this case is given to the completion directly.
  platform::UrlTaskResult result;
  result.response = platform::UrlResponse{true, 199, "http://127.0.0.1/", {}};
  result.data = "early";
  // The completion is called directly with a made-up path. The reply carries that path even though
  // no file exists for it.
  handler_->requestDidComplete("/some/path.pdf", result);
  ASSERT_TRUE(waitForReplies(1));
  EXPECT_EQ(reply(0), (nlohmann::json{{"path", "/some/path.pdf"}, {"error", "HTTP 199"}}));
  EXPECT_NE(logSinceStart().find("] [uploadPrintedFile] HTTP 199: early\n"), std::string::npos);
}

TEST_F(UploadTest, NothingIsEvaluatedOnceTheWebViewIsGone) {
  std::string path = queueFile("doc.pdf", "%PDF");
  post(message(path));
  // A message that is not JSON is posted as well; after the view is gone it must produce no event
  // either.
  post("not json");
  std::weak_ptr<RecordingWebView> weak = view_;
  // Dropping the test's reference must leave no other owner, as checked after the drain.
  view_.reset();
  ASSERT_TRUE(server_->waitForRequests(1, 20s));
  // Let the completion's reply reach the main queue and run there.
  for (int i = 0; i < 200; ++i) {
    DrainMainQueue();
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(weak.expired());
  EXPECT_TRUE(events_.empty());
  // A fresh view, so that TearDown has one to work with.
  view_ = std::make_shared<RecordingWebView>(nullptr);  // for TearDown
}

}  // namespace

namespace {

using namespace std::chrono_literals;

// The relay's own error text, given to the page as a network error.
constexpr const char* kTooLarge = "Reply body larger than 1048576 bytes";

TEST_F(UploadReplyTest, AReplyAboveThePagesLimitIsRefusedWithTheRelaysSizeError) {
  const std::string path = queueFile("doc.pdf", "%PDF-1.4");
  // The framing around the id is 42 bytes, so the body is 1048526 + 42 = 1048568 bytes, 8 under
  // the limit.
  const std::string id(1048576 - 50, 'i');  // within the limit with its framing
  const std::string atLimit = R"({"data":{"alphaCreateEnvelope":{"id":")" + id + R"("}}})";
  // One byte over the limit with no Content-Length, so the size is only found while the body is
  // being read.
  TestHttpReply unannounced = {200, "OK", {}, std::string(1048577, ' ')};
  unannounced.noContentLength = true;
  TestHttpReply announced = {200, "OK", {}, "{}"};
  // 2^30 is announced in the head. The 120 s pause keeps the single body byte from arriving during
  // the test.
  announced.contentLength = 1ull << 30;  // refused on its head; the byte would come after the test
  announced.pause = 120s;
  // 64 MiB of spaces in 64 KiB of gzip: the limit counts what it inflates to.
  TestHttpReply inflating = {200, "OK", {{"Content-Encoding", "gzip"}}, Gzip(std::string(64u << 20, ' '))};
  // The compressed body is under 1 MiB, so only the inflated size can trigger the refusal.
  ASSERT_LT(inflating.body.size(), 1u << 20);
  const std::vector<ReplyCase> cases = {
      {"at the limit", {200, "OK", {}, atLimit}, {{"envelopeId", id}}, ""},
      {"one over, unannounced", unannounced, {{"error", kTooLarge}}, ""},
      {"announced a gigabyte", announced, {{"error", kTooLarge}}, ""},
      {"gzip that inflates past it", inflating, {{"error", kTooLarge}}, ""},
      {"an error status's body over it", {500, "Oops", {}, std::string(2u << 20, 'e')}, {{"error", kTooLarge}}, ""},
  };
  // Without concurrency, the paused announced reply would hold the only connection and block later
  // cases.
  server_->setConcurrent(true);  // the announced reply keeps its connection
  expectReplies(path, cases);
  const std::string log = logSinceStart();
  size_t refusals = 0;
  const std::string refusal = "] [uploadPrintedFile] Network error: " + std::string(kTooLarge) + "\n";
  // Each search starts one byte past the previous match, so every occurrence is counted once.
  for (size_t at = log.find(refusal); at != std::string::npos; at = log.find(refusal, at + 1)) ++refusals;
  // Every case except the one at the limit is refused, including the 500 whose body is too large.
  EXPECT_EQ(refusals, 4u) << log.substr(0, 4000);
  EXPECT_TRUE(std::filesystem::exists(path));
}

TEST_F(UploadTest, TextFromTheServiceWritesNoLineOfItsOwnAndALongOneIsCut) {
  const std::string path = queueFile("doc.pdf", "%PDF-1.4");
  // The id holds a newline, a fake log line, a carriage return and an escape sequence.
  const std::string forged = "ENV-1\n[12:00:00] [uploadPrintedFile] OK -> envelope forged\r\x1b[2Kx";
  const std::string longId(200000, 'L');
  auto envelope = [](const std::string& id) {
    // Built through the JSON writer, so the control characters reach the wire escaped and come
    // back decoded as the id.
    return TestHttpReply{200, "OK", {}, nlohmann::json{{"data", {{"alphaCreateEnvelope", {{"id", id}}}}}}.dump()};
  };
  server_->enqueue(envelope(forged));
  server_->enqueue(envelope(longId));
  server_->enqueue({502, "Bad Gateway", {}, "line one\nline two " + std::string(100000, 'g')});
  // Three uploads at once; replies can come in any order, hence the multiset.
  for (int i = 0; i < 3; ++i) post(message(path));
  ASSERT_TRUE(waitForReplies(3));
  std::multiset<std::string> got;
  for (size_t i = 0; i < 3; ++i) got.insert(reply(i).dump());
  // The page gets every text whole.
  EXPECT_EQ(got, (std::multiset<std::string>{nlohmann::json{{"path", path}, {"envelopeId", forged}}.dump(),
                                             nlohmann::json{{"path", path}, {"envelopeId", longId}}.dump(),
                                             nlohmann::json{{"path", path}, {"error", "HTTP 502"}}.dump()}));
  const std::string log = logSinceStart();
  std::istringstream lines(log);
  size_t count = 0;
  // Every line must open with "[", stay within the message limit plus room for the prefix, and
  // hold no raw CR or ESC, so service text cannot start or overwrite a line.
  for (std::string line; std::getline(lines, line); ++count) {
    EXPECT_EQ(line.rfind("[", 0), 0u) << line.substr(0, 200);
    EXPECT_LE(line.size(), 11 + kAppLogMessageLimitBytes + 64) << line.substr(0, 200);
    EXPECT_EQ(line.find_first_of("\r\x1b"), std::string::npos) << line.substr(0, 200);
  }
  EXPECT_EQ(count, 6u) << log.substr(0, 2000);  // three "Uploading" lines and three outcomes
  // Control characters are written as escapes: \n, \r and \x1B.
  EXPECT_NE(log.find("] [uploadPrintedFile] OK -> envelope ENV-1\\n[12:00:00] [uploadPrintedFile] OK -> envelope "
                     "forged\\r\\x1B[2Kx\n"),
            std::string::npos)
      << log.substr(0, 2000);
  // The message prefix is 35 bytes and counts toward the limit. The note gives the uncut size, for
  // example 200000 + 35 = 200035.
  const std::string cutLong = "] [uploadPrintedFile] OK -> envelope " +
                              std::string(kAppLogMessageLimitBytes - std::string("[uploadPrintedFile] OK -> envelope ").size(), 'L') +
                              "... [cut: " + std::to_string(longId.size() + 35) + " bytes in all]\n";
  EXPECT_NE(log.find(cutLong), std::string::npos) << log.substr(0, 2000);
  // The 502 body is logged with its newline escaped and its tail cut.
  EXPECT_NE(log.find("] [uploadPrintedFile] HTTP 502: line one\\nline two ggg"), std::string::npos);
}

}  // namespace
