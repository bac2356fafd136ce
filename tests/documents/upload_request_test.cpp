// What the upload sends: the multipart body and its header fields, byte for
// byte, the size limit, and file names.
#include "documents/upload_test_support.h"
#include "support/main_queue.h"

#include "diagnostics/app_version.h"
#include "core/build_settings.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <fstream>
#include <regex>

namespace {

// Drops trailing blanks, so a field with an empty value such as "x-client-id: " compares as
// "x-client-id:".
std::string rtrim(std::string text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.pop_back();
  return text;
}

// The five fields the upload sets, in the order they arrived.
std::vector<std::string> uploadFields(const RecordedRequest& request) {
  std::vector<std::string> fields;
  for (const std::string& line : request.headerLines) {
    // Matched case-insensitively by prefix. Other header lines are skipped, and a repeated field
    // would show up once per line.
    for (const char* name : {"Content-Type:", "Authorization:", "x-client-id:", "x-client-secret:", "x-client-version:"})
      if (strncasecmp(line.c_str(), name, strlen(name)) == 0) fields.push_back(rtrim(line));
  }
  return fields;
}

// Returns the boundary only if the Content-Type is exactly multipart/form-data with "Boundary-"
// and an uppercase UUID of version 4 form. Otherwise it records a failure and returns an empty
// string.
std::string boundaryOf(const RecordedRequest& request) {
  std::smatch match;
  std::string type = request.header("Content-Type").value_or("");
  static const std::regex form(
      "multipart/form-data; boundary=(Boundary-[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12})");
  if (!std::regex_match(type, match, form)) {
    ADD_FAILURE() << "Content-Type: " << type;
    return {};
  }
  return match[1];
}

// The body as the multipart table lays it out, written out here on its own.
std::string expectedBody(const std::string& boundary, const std::string& operations, const std::string& fileName,
                         const std::string& bytes) {
  // Three parts in a fixed order: operations, a map that ties file part "0" to
  // variables.in.documents.0, and the file itself. The closing delimiter ends with "--".
  return "--" + boundary + "\r\n" +
         "Content-Disposition: form-data; name=\"operations\"\r\n"
         "Content-Type: application/json\r\n\r\n" +
         operations + "\r\n" + "--" + boundary + "\r\n" +
         "Content-Disposition: form-data; name=\"map\"\r\n"
         "Content-Type: application/json\r\n\r\n"
         "{\"0\":[\"variables.in.documents.0\"]}\r\n" +
         "--" + boundary + "\r\n" + "Content-Disposition: form-data; name=\"0\"; filename=\"" + fileName + "\"\r\n" +
         "Content-Type: application/pdf\r\n\r\n" + bytes + "\r\n--" + boundary + "--\r\n";
}

TEST_F(UploadTest, RequestIsTheGraphQLMultipartPostByteForByte) {
  // File bytes that look like framing must pass unchanged.
  std::string bytes = std::string("%PDF-1.7\r\n--Boundary-X\r\n\0\xff\"", 27) + "\n%%EOF";
  // The third argument puts the file in the request-signature folder; the default used elsewhere
  // is sign-myself.
  std::string path = queueFile("Q3 contract.pdf", bytes, "request-signature");
  nlohmann::json m = message(path);
  m["envelopeName"] = "Q3/Contract \xC3\xA9t\xC3\xA9";
  m["envelopeFlowType"] = "request_signature";
  post(m);
  ASSERT_TRUE(waitForReplies(1));

  auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 1u);
  const RecordedRequest& request = requests[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/graphql");
  std::string boundary = boundaryOf(request);
  // 45 is "Boundary-", 9 bytes, plus a 36-character UUID.
  ASSERT_EQ(boundary.size(), 45u);

  // Compact, solidus as "\/", non-ASCII as UTF-8; members in the writer's (sorted) order.
  const std::string operations =
      "{\"query\":\"mutation($in: AlphaCreateEnvelopeRequest!){ alphaCreateEnvelope(in: $in){ id } }\","
      "\"variables\":{\"in\":{\"documents\":[null],\"envelopeFlowType\":\"request_signature\","
      "\"name\":\"Q3\\/Contract \xC3\xA9t\xC3\xA9\"}}}";
  EXPECT_EQ(request.body, expectedBody(boundary, operations, "Q3 contract.pdf", bytes));
  // The length is exact and no Expect field is sent.
  EXPECT_EQ(request.header("Content-Length"), std::to_string(request.body.size()));
  EXPECT_FALSE(request.header("Expect"));

  // Expected in this order. The client id and secret come from build settings and may be empty,
  // hence rtrim.
  const std::vector<std::string> fields = {
      "Content-Type: multipart/form-data; boundary=" + boundary,
      "Authorization: Bearer tok-secret-123",
      rtrim(std::string("x-client-id: ") + build_settings::kClientId),
      rtrim(std::string("x-client-secret: ") + build_settings::kClientSecret),
      "x-client-version: " + AppVersionString(),
  };
  EXPECT_EQ(uploadFields(request), fields);

  EXPECT_EQ(reply(0), (nlohmann::json{{"path", path}, {"envelopeId", "ENV-1"}}));
  EXPECT_TRUE(std::filesystem::exists(path)) << "a successful upload leaves the file";
  std::string log = logSinceStart();
  // A 33-byte file shows as 0 KB.
  EXPECT_NE(log.find("] [uploadPrintedFile] Uploading Q3 contract.pdf (0 KB) flow=request_signature\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("] [uploadPrintedFile] OK -> envelope ENV-1\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("tok-secret-123"), std::string::npos) << "the token is never logged";
  // Only checked when the secret is non-empty, since find of an empty string always matches at 0.
  if (std::string(build_settings::kClientSecret).size() > 0) {
    EXPECT_EQ(log.find(build_settings::kClientSecret), std::string::npos) << "the secret is never logged";
  }
}

TEST_F(UploadTest, EachRequestHasItsOwnBoundary) {
  std::string path = queueFile("a.pdf", "%PDF");
  post(message(path));
  post(message(path));
  ASSERT_TRUE(waitForReplies(2));
  auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 2u);
  // Two posts of the same file still get different boundaries.
  EXPECT_NE(boundaryOf(requests[0]), boundaryOf(requests[1]));
}

// Whatever JSON type the page sends goes into the operations unchanged. The token is written after
// "Bearer ": an empty string leaves "Bearer", 5 gives "Bearer 5", and true gives "Bearer true".
// The log shows a string flow without quotes and other values as JSON.
TEST_F(UploadTest, MemberValuesGoIntoTheOperationsAsThePageSentThem) {
  struct Case {
    nlohmann::json name, flowType, token;
    std::string operationsIn, authorization, flowInLog;
  };
  const Case cases[] = {
      {"", nullptr, "", R"({"documents":[null],"envelopeFlowType":null,"name":""})", "Bearer", "flow=null"},
      {42, "x", 5, R"({"documents":[null],"envelopeFlowType":"x","name":42})", "Bearer 5", "flow=x"},
      {"n", nlohmann::json::array({"a"}), true, R"({"documents":[null],"envelopeFlowType":["a"],"name":"n"})",
       "Bearer true", "flow=[\"a\"]"},
  };
  std::string path = queueFile("a.pdf", "%PDF");
  // One at a time, so that the server's requests come in the cases' order.
  size_t sent = 0;
  for (const Case& c : cases) {
    nlohmann::json m = message(path);
    m["envelopeName"] = c.name;
    m["envelopeFlowType"] = c.flowType;
    m["token"] = c.token;
    post(m);
    ASSERT_TRUE(waitForReplies(++sent));
  }
  auto requests = server_->requests();
  ASSERT_EQ(requests.size(), std::size(cases));
  std::string log = logSinceStart();
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    std::string boundary = boundaryOf(requests[i]);
    std::string operations = R"({"query":"mutation($in: AlphaCreateEnvelopeRequest!){ alphaCreateEnvelope(in: $in){ id } }","variables":{"in":)" +
                             cases[i].operationsIn + "}}";
    EXPECT_EQ(requests[i].body, expectedBody(boundary, operations, "a.pdf", "%PDF"));
    EXPECT_EQ(rtrim(requests[i].header("Authorization").value_or("?")), cases[i].authorization);
    EXPECT_NE(log.find("Uploading a.pdf (0 KB) " + cases[i].flowInLog + "\n"), std::string::npos) << log;
  }
}

// Only the double quote, LF and CR are percent-escaped in the part header. A percent sign,
// backslash and UTF-8 pass through, and the reply path keeps the raw name.
TEST_F(UploadTest, FileNamesAreEscapedInThePartHeaderAndKeptInTheReply) {
  struct Case {
    std::string name, escaped;
  };
  const Case cases[] = {
      {"Offer \"final\".pdf", "Offer %22final%22.pdf"},
      {"two\nlines\r.pdf", "two%0Alines%0D.pdf"},
      {"it's 100% \\ \xC3\xA9.pdf", "it's 100% \\ \xC3\xA9.pdf"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) post(message(queueFile(cases[i].name, "%PDF")));
  ASSERT_TRUE(waitForReplies(std::size(cases)));
  auto requests = server_->requests();
  ASSERT_EQ(requests.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    // Requests may complete in any order; find each by its escaped name.
    bool found = false;
    for (const auto& request : requests)
      found |= request.body.find("; filename=\"" + cases[i].escaped + "\"\r\nContent-Type: application/pdf\r\n") !=
               std::string::npos;
    EXPECT_TRUE(found) << cases[i].escaped;
    bool replied = false;
    for (size_t r = 0; r < std::size(cases); ++r)
      replied |= reply(r)["path"] == (base_ / "sign-myself" / cases[i].name).string();
    EXPECT_TRUE(replied) << cases[i].name;
  }
}

// The size is shown as size / 1024, rounded down: 3071 / 1024 = 2.999 gives 2 KB, and 1023 gives 0
// KB.
TEST_F(UploadTest, LogShowsWholeKilobytesRoundedDown) {
  const std::pair<size_t, std::string> cases[] = {{1023, "(0 KB)"}, {1024, "(1 KB)"}, {2048, "(2 KB)"}, {3071, "(2 KB)"}};
  for (const auto& [size, shown] : cases) {
    post(message(queueFile("f" + std::to_string(size) + ".pdf", std::string(size, 'x'))));
  }
  ASSERT_TRUE(waitForReplies(std::size(cases)));
  std::string log = logSinceStart();
  for (const auto& [size, shown] : cases)
    EXPECT_NE(log.find("Uploading f" + std::to_string(size) + ".pdf " + shown + " flow=sign_myself"), std::string::npos)
        << log;
}

// A sparse file of SIZE bytes with marks at both ends.
std::string bigFile(const std::filesystem::path& path, off_t size) {
  // The ftruncate leaves a hole of zero bytes between the two marks, so a 150 MiB file costs
  // little disk.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(ftruncate(fd, size), 0);
  EXPECT_EQ(pwrite(fd, "%PDF-big", 8, 0), 8);
  EXPECT_EQ(pwrite(fd, "%%EOF-end", 9, size - 9), 9);
  close(fd);
  return path.string();
}

TEST_F(UploadTest, FileOfExactlyTheLimitIsSent) {
  // 150 × 1048576 bytes. A file exactly this size is still sent.
  const off_t limit = 157286400;
  std::string path = bigFile(base_ / "sign-myself" / "limit.pdf", limit);
  post(message(path));
  ASSERT_TRUE(waitForReplies(1));
  EXPECT_EQ(reply(0), (nlohmann::json{{"path", path}, {"envelopeId", "ENV-1"}}));
  auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 1u);
  std::string boundary = boundaryOf(requests[0]);
  const std::string& body = requests[0].body;
  std::string head = expectedBody(boundary, "", "", "");
  std::string tail = "\r\n--" + boundary + "--\r\n";
  ASSERT_GT(body.size(), static_cast<size_t>(limit));
  // The file part is located from the end, since it sits just before the closing delimiter.
  size_t fileStart = body.size() - tail.size() - static_cast<size_t>(limit);
  EXPECT_EQ(body.compare(fileStart, 8, "%PDF-big"), 0);
  EXPECT_EQ(body.compare(body.size() - tail.size() - 9, 9, "%%EOF-end"), 0);
  EXPECT_EQ(body.compare(body.size() - tail.size(), tail.size(), tail), 0);
  // Everything between the marks is zero, so the whole hole went out byte for byte.
  EXPECT_EQ(body.find_first_not_of('\0', fileStart + 8), body.size() - tail.size() - 9);
  // 157286400 / 1024 = 153600 KB.
  EXPECT_NE(logSinceStart().find("Uploading limit.pdf (153600 KB) flow=sign_myself"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(path));
}

TEST_F(UploadTest, FileAboveTheLimitIsRemovedAnsweredAndAlerted) {
  // One byte over the limit.
  std::string path = bigFile(base_ / "request-signature" / "Too \"big\".pdf", 157286401);
  post(message(path));
  // Nothing runs inside the message handling: reply and alert are queued.
  EXPECT_TRUE(view_->scripts.empty());
  EXPECT_TRUE(alerts_.empty());
  // The file is deleted synchronously while the message is handled, before any queued work runs.
  EXPECT_FALSE(std::filesystem::exists(path));
  DrainMainQueue();
  ASSERT_EQ(view_->scripts.size(), 1u);
  // The page is told "native_handled" because the app shows the alert itself.
  EXPECT_EQ(reply(0), (nlohmann::json{{"path", path}, {"error", "native_handled"}}));
  ASSERT_EQ(alerts_.size(), 1u);
  EXPECT_EQ(alerts_[0].messageText, "File cannot be signed");
  // 157286401 bytes is 150.000001 MB, shown as 150.
  EXPECT_EQ(alerts_[0].informativeText,
            "The file \"Too \"big\".pdf\" is too large to sign (150 MB). The limit is 150 MB.");
  // The page reply is delivered before the alert.
  EXPECT_EQ(events_, (std::vector<std::string>{"page", "alert"}));
  EXPECT_EQ(server_->requestCount(), 0u);
  std::string log = logSinceStart();
  EXPECT_NE(log.find("] [uploadPrintedFile] File too large: 157286401 bytes - deleting and alerting user.\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("Uploading"), std::string::npos);
}

TEST_F(UploadTest, AlertRoundsMegabytesToTheNearestWhole) {
  const std::pair<off_t, std::string> cases[] = {
      {157286400 + 524288, "(150 MB)"},  // 150.5: a half goes to the even neighbour
      {157286400 + 524289, "(151 MB)"},
      {2 * 157286400, "(300 MB)"},
  };
  // The same name is reused because each oversized file is deleted during its post, before the
  // next one is created.
  for (const auto& [size, shown] : cases) post(message(bigFile(base_ / "sign-myself" / "x.pdf", size)));
  DrainMainQueue();
  ASSERT_EQ(alerts_.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i)
    EXPECT_NE(alerts_[i].informativeText.find(cases[i].second), std::string::npos) << alerts_[i].informativeText;
}

TEST_F(UploadTest, RedirectToAnotherOriginCarriesNeitherTokenNorClientSecret) {
  std::string path = queueFile("redirected.pdf", "%PDF-1.4 redirected");
  // A second server on its own port, which counts as a different origin.
  TestHttpServer elsewhere;  // another port: another origin
  elsewhere.setDefaultReply({200, "OK", {}, R"({"data":{"alphaCreateEnvelope":{"id":"ENV-2"}}})", {}, false});
  size_t replies = 0;
  for (int status : {307, 302}) {
    SCOPED_TRACE(status);
    server_->enqueue({status, "Moved", {{"Location", elsewhere.url("/graphql")}}, "", {}, false});
    post(message(path));
    ASSERT_TRUE(waitForReplies(++replies));
    EXPECT_EQ(reply(replies - 1), (nlohmann::json{{"path", path}, {"envelopeId", "ENV-2"}}));
    const RecordedRequest hop = elsewhere.requests().back();
    // On the cross-origin hop, the Authorization and x-client-secret fields are dropped while
    // x-client-version is kept.
    EXPECT_FALSE(hop.header("Authorization")) << hop.head;
    EXPECT_FALSE(hop.header("x-client-secret")) << hop.head;
    EXPECT_EQ(hop.head.find("tok-secret-123"), std::string::npos);
    EXPECT_EQ(hop.header("x-client-version"), AppVersionString());
    // A 307 repeats the POST with its body; a 302 becomes a GET without the file.
    EXPECT_EQ(hop.method, status == 307 ? "POST" : "GET");
    EXPECT_EQ(hop.body.find("%PDF-1.4 redirected") != std::string::npos, status == 307);
    // The endpoint itself got both.
    const RecordedRequest first = server_->requests().back();
    EXPECT_EQ(first.header("Authorization"), "Bearer tok-secret-123");
    EXPECT_TRUE(first.header("x-client-secret"));
  }
}

}  // namespace
