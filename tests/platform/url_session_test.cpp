/*
 * Exercises UrlSession against a local TestHttpServer. It covers how bodies and header fields are
 * sent, the thread that runs completions, redirects and what they keep of method, body,
 * credentials and cookies, streamed bodies, file URLs, transport errors, idle timeouts, reply
 * limits and shared budgets, and teardown with requests in flight. run wraps the callback API in a
 * promise and waits with a bound, recording which thread ran the completion. threadsNamed and
 * wakeUps read /proc to find a session's transfer thread, see when it ends, and count how often it
 * wakes.
 */
#include "platform/url_session.h"
#include "support/context_switches.h"
#include "support/test_http_server.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <thread>

using namespace std::chrono_literals;
using platform::HttpHeader;
using platform::UrlRequest;
using platform::UrlSession;
using platform::UrlTaskResult;

namespace {

// Holds what the completion handed over and the id of the thread that ran it.
struct Outcome {
  UrlTaskResult result;
  std::thread::id thread;
};

// Runs one request and waits (bounded) for its completion.
Outcome run(UrlSession& session, UrlRequest request, std::chrono::seconds limit = 20s) {
  // The promise is held through a shared_ptr. The callback owns a share of it, so the promise
  // stays alive even if run has already returned on a timeout.
  auto promise = std::make_shared<std::promise<Outcome>>();
  auto future = promise->get_future();
  session.dataTask(std::move(request), [promise](UrlTaskResult result) {
    promise->set_value({std::move(result), std::this_thread::get_id()});
  });
  // On a timeout the test is marked failed, and an empty Outcome is returned instead of blocking.
  // Later checks then see no response.
  if (future.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "no completion within " << limit.count() << " s";
    return {};
  }
  return future.get();
}

// The ids of this process's threads that carry the name.
std::set<std::string> threadsNamed(const std::string& name) {
  std::set<std::string> ids;
  // /proc/self/task holds one entry per thread of the process, named by its id, and the comm file
  // in each entry holds the thread's name.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string text;
    // getline drops the trailing newline, so the name compares exactly.
    if (std::getline(comm, text) && text == name) ids.insert(task.path().filename().string());
  }
  return ids;
}

// How often the thread has gone to sleep and woken since it began.
long long wakeUps(const std::string& thread) {
  return ContextSwitchesIn("/proc/self/task/" + thread + "/status");
}

UrlRequest request(const std::string& text, const std::string& method = "GET") {
  auto url = platform::Url::parse(text);
  EXPECT_TRUE(url) << text;
  UrlRequest r(*url);
  r.method = method;
  return r;
}

TEST(UrlSession, PostSendsBodyAndFieldsInOrderWithoutExpectAndReturnsTheReply) {
  TestHttpServer server;
  server.enqueue({201, "Created", {{"X-Reply", "yes"}}, "reply-bytes", 0ms, false});
  std::string body(2 * 1024 * 1024, 'b');  // large enough that curl would ask for 100-continue
  // The leading NUL and trailing CR show the body is sent as bytes, not as a C string or a text
  // line.
  body[0] = '\0';
  body.back() = '\r';
  UrlRequest r = request(server.url("/upload?x=1"), "POST");
  // The empty value must still go out, as a field with nothing after the colon.
  r.headers = {{"Content-Type", "application/x-test"}, {"Authorization", "Bearer t"}, {"x-empty", ""}};
  r.body = body;
  Outcome out = run(UrlSession::shared(), std::move(r));

  ASSERT_FALSE(out.result.error) << out.result.error->description;
  ASSERT_TRUE(out.result.response);
  EXPECT_TRUE(out.result.response->isHttp);
  EXPECT_EQ(out.result.response->statusCode, 201);
  EXPECT_EQ(out.result.response->headerValue("x-reply"), "yes");
  EXPECT_EQ(out.result.data, "reply-bytes");
  // The completion runs on a session thread, never on the test's own thread.
  EXPECT_NE(out.thread, std::this_thread::get_id());

  auto recorded = server.requests();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].method, "POST");
  EXPECT_EQ(recorded[0].target, "/upload?x=1");
  EXPECT_EQ(recorded[0].body, body);
  EXPECT_EQ(recorded[0].header("Content-Length"), std::to_string(body.size()));
  // No Expect field is sent, so the body follows the head directly without waiting for a 100
  // Continue reply.
  EXPECT_FALSE(recorded[0].header("Expect"));
  EXPECT_TRUE(recorded[0].header("Host"));
  EXPECT_TRUE(recorded[0].header("User-Agent"));
  // Our fields come in the order given, each exactly once.
  std::vector<std::string> ours;
  // Only lines that start with the three given names are collected, so fields the session adds,
  // such as Host, User-Agent and Content-Length, stay out of the order check.
  for (const auto& line : recorded[0].headerLines)
    if (line.rfind("Content-Type", 0) == 0 || line.rfind("Authorization", 0) == 0 || line.rfind("x-empty", 0) == 0)
      ours.push_back(line);
  EXPECT_EQ(ours, (std::vector<std::string>{"Content-Type: application/x-test", "Authorization: Bearer t", "x-empty:"}));
}

TEST(UrlSession, CompletionsRunOnOneSessionThread) {
  TestHttpServer server;
  Outcome a = run(UrlSession::shared(), request(server.url()));
  Outcome b = run(UrlSession::shared(), request("file:///nonexistent"));
  EXPECT_NE(a.thread, std::this_thread::get_id());
  // An HTTP request and a file request complete on the same thread, so the thread does not depend
  // on the scheme.
  EXPECT_EQ(a.thread, b.thread);
}

TEST(UrlSession, RedirectsTurnPostIntoGetOn301To303AndKeepItOn307) {
  struct Case {
    int status;
    std::string method;
    bool bodyAgain;
  };
  // 301, 302 and 303 are repeated as a GET with no body. 307 repeats the POST together with its
  // body.
  const Case cases[] = {{301, "GET", false}, {302, "GET", false}, {303, "GET", false}, {307, "POST", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    TestHttpServer server;
    server.enqueue({c.status, "Moved", {{"Location", "/final"}}, "", 0ms, false});
    server.enqueue({200, "OK", {}, "final-body", 0ms, false});
    UrlRequest r = request(server.url("/start"), "POST");
    r.body = "payload";
    Outcome out = run(UrlSession::shared(), std::move(r));
    ASSERT_FALSE(out.result.error) << out.result.error->description;
    EXPECT_EQ(out.result.response->statusCode, 200);
    EXPECT_EQ(out.result.response->url, server.url("/final"));
    EXPECT_EQ(out.result.data, "final-body");
    auto recorded = server.requests();
    ASSERT_EQ(recorded.size(), 2u);
    EXPECT_EQ(recorded[1].target, "/final");
    EXPECT_EQ(recorded[1].method, c.method);
    EXPECT_EQ(recorded[1].body, c.bodyAgain ? "payload" : "");
  }
}

// A session of its own (its own cookie store) holding a cookie for 127.0.0.1.
std::unique_ptr<UrlSession> sessionWithCookie(TestHttpServer& server) {
  // A session of its own keeps its cookies apart from those of UrlSession::shared() and from the
  // other tests.
  auto session = std::make_unique<UrlSession>();
  server.enqueue({200, "OK", {{"Set-Cookie", "sid=first-origin; Path=/"}}, "", 0ms, false});
  // The outcome is ignored. Later checks on the recorded Cookie field show whether the login set
  // the cookie.
  run(*session, request(server.url("/login")));
  return session;
}

UrlRequest withCredentials(const std::string& url) {
  UrlRequest r = request(url, "POST");
  // Authorization and x-client-secret are credentials that the next test expects to be dropped for
  // another origin. x-client-id is expected to be kept everywhere, and Content-Type goes with the
  // body.
  r.headers = {{"Content-Type", "application/x-test"},
               {"Authorization", "Bearer tok-1"},
               {"x-client-id", "client-1"},
               {"x-client-secret", "secret-1"}};
  r.body = "payload";
  return r;
}

TEST(UrlSession, RedirectToAnotherOriginDropsCredentialsAndCookiesSameOriginKeepsThem) {
  struct Case {
    int status;
    bool otherOrigin;
  };
  const Case cases[] = {{307, true}, {302, true}, {307, false}, {302, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.status << (c.otherOrigin ? " to another port" : " to the same origin"));
    TestHttpServer first, second;  // 127.0.0.1 on two ports: two origins
    auto session = sessionWithCookie(first);
    TestHttpServer& target = c.otherOrigin ? second : first;
    first.enqueue({c.status, "Moved", {{"Location", target.url("/next")}}, "", 0ms, false});
    target.enqueue({200, "OK", {}, "final", 0ms, false});
    Outcome out = run(*session, withCredentials(first.url("/start")));
    ASSERT_FALSE(out.result.error) << out.result.error->description;
    EXPECT_EQ(out.result.response->statusCode, 200);
    EXPECT_EQ(out.result.response->url, target.url("/next"));
    EXPECT_EQ(out.result.data, "final");

    auto recorded = first.requests();
    // first records the login and the start, plus /next when the hop stays on the same origin: two
    // requests or three.
    ASSERT_EQ(recorded.size(), c.otherOrigin ? 2u : 3u);  // the login, the start (and the hop)
    EXPECT_EQ(recorded[1].header("Cookie"), "sid=first-origin");
    EXPECT_EQ(recorded[1].header("Authorization"), "Bearer tok-1");
    const RecordedRequest hop = target.requests().back();
    EXPECT_EQ(hop.target, "/next");
    // A 307 keeps the method, the body and Content-Type. A 302 becomes a GET and drops all three.
    EXPECT_EQ(hop.method, c.status == 307 ? "POST" : "GET");
    EXPECT_EQ(hop.body, c.status == 307 ? "payload" : "");
    EXPECT_EQ(hop.header("Content-Type").has_value(), c.status == 307);
    EXPECT_EQ(hop.header("x-client-id"), "client-1");
    if (c.otherOrigin) {
      EXPECT_FALSE(hop.header("Authorization")) << hop.head;
      EXPECT_FALSE(hop.header("x-client-secret")) << hop.head;
      EXPECT_FALSE(hop.header("Cookie")) << hop.head;
      // The secret must not appear anywhere in the head, not even under another field name.
      EXPECT_EQ(hop.head.find("secret-1"), std::string::npos);
    } else {
      EXPECT_EQ(hop.header("Authorization"), "Bearer tok-1");
      EXPECT_EQ(hop.header("x-client-secret"), "secret-1");
      EXPECT_EQ(hop.header("Cookie"), "sid=first-origin");
    }
  }
}

TEST(UrlSession, CredentialsOnceDroppedStayDroppedBackAtTheFirstOrigin) {
  TestHttpServer first, second;
  // The chain goes first, then second, then back to first. Credentials and the cookie dropped at
  // the change of origin are not restored on returning, so the drop holds for the rest of the
  // chain.
  auto session = sessionWithCookie(first);
  first.enqueue({307, "Moved", {{"Location", second.url("/away")}}, "", 0ms, false});
  second.enqueue({307, "Moved", {{"Location", first.url("/back")}}, "", 0ms, false});
  first.enqueue({200, "OK", {}, "", 0ms, false});
  Outcome out = run(*session, withCredentials(first.url("/start")));
  ASSERT_FALSE(out.result.error) << out.result.error->description;
  const RecordedRequest back = first.requests().back();
  EXPECT_EQ(back.target, "/back");
  EXPECT_FALSE(back.header("Authorization"));
  EXPECT_FALSE(back.header("x-client-secret"));
  EXPECT_FALSE(back.header("Cookie"));
}

TEST(UrlSession, RedirectsEndAfterTwentyAndOnlyLeadToHttp) {
  TestHttpServer loop;
  // Every request gets the same 302, so the chain never ends by itself.
  loop.setDefaultReply({302, "Found", {{"Location", "/again"}}, "", 0ms, false});
  Outcome out = run(UrlSession::shared(), request(loop.url("/start")));
  ASSERT_TRUE(out.result.error);
  EXPECT_EQ(out.result.error->description, "Maximum (20) redirects followed");
  // 21 requests reach the server: the first one and 20 followed redirects. The 21st redirect is
  // not followed.
  EXPECT_EQ(loop.requestCount(), 21u);

  TestHttpServer elsewhere;
  // A redirect to a file URL is refused without being followed, so the server sees only the first
  // request.
  elsewhere.enqueue({301, "Moved", {{"Location", "file:///etc/passwd"}}, "", 0ms, false});
  out = run(UrlSession::shared(), request(elsewhere.url("/start")));
  ASSERT_TRUE(out.result.error);
  EXPECT_EQ(elsewhere.requestCount(), 1u);
}

// A body read in small uneven pieces from a text that the test keeps.
std::shared_ptr<platform::UrlBodyStream> streamOf(std::string text, std::atomic<int>* reads = nullptr) {
  auto stream = std::make_shared<platform::UrlBodyStream>();
  stream->length = text.size();
  // text is captured by value, so the read callback owns its own copy for as long as the stream
  // lives.
  stream->read = [text, reads](char* dest, size_t size, std::uint64_t offset) -> long long {
    if (reads) ++*reads;
    // Each read gives at most 7777 bytes and never goes past the end. For 3 MiB + 17 bytes that
    // means about 405 short reads, so the session must keep reading at growing offsets.
    size_t n = std::min<size_t>({size, 7777, text.size() - static_cast<size_t>(offset)});
    std::memcpy(dest, text.data() + offset, n);
    return static_cast<long long>(n);
  };
  return stream;
}

TEST(UrlSession, StreamedBodyIsSentWithItsLengthAndReadAgainOnA307) {
  std::string text(3 * 1024 * 1024 + 17, '\0');
  // Adding i / 4096 shifts the pattern for each 4096-byte block, so a block that is sent twice or
  // out of order would not compare equal.
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>(i * 131 + i / 4096);
  TestHttpServer server;
  server.enqueue({307, "Temporary", {{"Location", "/again"}}, "", 0ms, false});
  server.enqueue({200, "OK", {}, "done", 0ms, false});
  UrlRequest r = request(server.url("/first"), "POST");
  r.bodyStream = streamOf(text);
  Outcome out = run(UrlSession::shared(), std::move(r));
  ASSERT_FALSE(out.result.error) << out.result.error->description;
  EXPECT_EQ(out.result.data, "done");
  auto recorded = server.requests();
  ASSERT_EQ(recorded.size(), 2u);
  // Both the first request and the repeat after the 307 carry the whole body with its
  // Content-Length and no chunked encoding, so the stream was read again from offset 0.
  for (const auto& req : recorded) {
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.header("Content-Length"), std::to_string(text.size()));
    EXPECT_FALSE(req.header("Transfer-Encoding"));
    EXPECT_TRUE(req.body == text) << req.target;
  }
}

TEST(UrlSession, StreamedBodyThatCannotBeReadFailsTheRequest) {
  TestHttpServer server;
  // The stream gives 50000 of its announced 100000 bytes, then answers -1 (an error) or 0 (an
  // early end). Both must fail with the same description.
  for (long long answer : {-1LL, 0LL}) {  // an error, and a body that ends too soon
    auto stream = std::make_shared<platform::UrlBodyStream>();
    stream->length = 100000;
    stream->read = [answer](char* dest, size_t size, std::uint64_t offset) -> long long {
      if (offset < 50000) {
        size_t n = std::min<size_t>(size, 50000 - static_cast<size_t>(offset));
        std::memset(dest, 'x', n);
        return static_cast<long long>(n);
      }
      return answer;
    };
    UrlRequest r = request(server.url(), "POST");
    r.bodyStream = stream;
    Outcome out = run(UrlSession::shared(), std::move(r));
    ASSERT_TRUE(out.result.error) << answer;
    EXPECT_EQ(out.result.error->description, "the request body could not be read");
  }
}

TEST(UrlSession, CookiesAreSharedBetweenRequests) {
  TestHttpServer server;
  server.enqueue({200, "OK", {{"Set-Cookie", "session=abc123; Path=/"}}, "", 0ms, false});
  run(UrlSession::shared(), request(server.url("/login")));
  // The second request is a POST, which shows the cookie is sent whatever the method.
  run(UrlSession::shared(), request(server.url("/next"), "POST"));
  auto recorded = server.requests();
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_FALSE(recorded[0].header("Cookie"));
  EXPECT_EQ(recorded[1].header("Cookie"), "session=abc123");
}

TEST(UrlSession, FileUrlIsAnsweredAsNonHttpWithoutReadingTheFile) {
  // A FIFO with no writer: opening it for reading would block the session.
  auto dir = std::filesystem::temp_directory_path() / ("url-session-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  auto fifo = dir / "pipe.pdf";
  // A FIFO named like a PDF. If the session opened it for reading, the open would block with no
  // writer, and run would give up after 5 s.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // The second URL has its scheme in capitals and names a file that does not exist. Both must come
  // back as a non-HTTP response with no data and no error.
  for (std::string text : {"file://" + fifo.string(), std::string("FILE:///no/such/file.pdf")}) {
    Outcome out = run(UrlSession::shared(), request(text, "POST"), 5s);
    ASSERT_FALSE(out.result.error) << text;
    ASSERT_TRUE(out.result.response) << text;
    EXPECT_FALSE(out.result.response->isHttp);
    EXPECT_TRUE(out.result.data.empty());
  }
  std::filesystem::remove_all(dir);
}

TEST(UrlSession, SchemeIsServedWhateverItsLetterCase) {
  TestHttpServer server;
  std::string text = server.url("/mixed");
  ASSERT_EQ(text.rfind("http:", 0), 0u) << text;
  // Replaces http with HtTp. The request must still reach the server at the same target.
  text.replace(0, 4, "HtTp");
  Outcome out = run(UrlSession::shared(), request(text));
  EXPECT_FALSE(out.result.error) << out.result.error->description;
  ASSERT_EQ(server.requestCount(), 1u);
  EXPECT_EQ(server.requests()[0].target, "/mixed");
}

TEST(UrlSession, TransportErrorsCarryAReadableDescription) {
  TestHttpServer closing;
  closing.setDefaultReply({200, "OK", {}, "", 0ms, true});
  // The failures are a refused connection, a connection closed without a reply, a scheme that is
  // not served, relative text, and https with nothing listening. Each must give an error of at
  // least 8 characters and no response.
  const std::string cases[] = {
      "http://127.0.0.1:" + std::to_string(UnusedLoopbackPort()) + "/",  // nothing listens
      closing.url("/"),                                                   // closed without a reply
      "ftp://127.0.0.1/x",                                                // scheme not served
      "relative/path",
      "https://127.0.0.1:" + std::to_string(UnusedLoopbackPort()) + "/",
  };
  for (const std::string& text : cases) {
    Outcome out = run(UrlSession::shared(), request(text, "POST"));
    ASSERT_TRUE(out.result.error) << text;
    EXPECT_FALSE(out.result.response) << text;
    EXPECT_GE(out.result.error->description.size(), 8u) << text << ": " << out.result.error->description;
  }
}

TEST(UrlSession, HeaderFieldsThatWouldSplitTheRequestAreRefused) {
  TestHttpServer server;
  // The cases are a CR LF inside a value, a space in a name, and an empty name. Each is refused
  // before any byte is sent, which the zero request count below confirms.
  for (HttpHeader header : {HttpHeader{"X-A", "one\r\nX-B: two"}, HttpHeader{"Bad Name", "v"}, HttpHeader{"", "v"}}) {
    UrlRequest r = request(server.url());
    r.headers = {header};
    Outcome out = run(UrlSession::shared(), std::move(r));
    EXPECT_TRUE(out.result.error) << header.name;
  }
  EXPECT_EQ(server.requestCount(), 0u);
}

TEST(UrlSession, IdleTimeoutEndsARequestWhoseServerGoesQuiet) {
  // The session's idle limit is 1 s and the reply waits 4 s, so the request ends in an error.
  UrlSession session(platform::UrlSessionConfiguration{std::chrono::seconds(1)});
  TestHttpServer server;
  server.enqueue({200, "OK", {}, "late", 4000ms, false});
  Outcome out = run(session, request(server.url()));
  ASSERT_TRUE(out.result.error);
  EXPECT_FALSE(out.result.error->description.empty());
}

TEST(UrlSession, ARequestsOwnIdleTimeoutTakesThePlaceOfTheSessions) {
  UrlSession session(platform::UrlSessionConfiguration{std::chrono::seconds(30)});
  TestHttpServer server;
  server.enqueue({200, "OK", {}, "late", 4000ms, false});
  UrlRequest r = request(server.url());
  // The request's 1 s replaces the session's 30 s, and the error description names the request's
  // limit.
  r.idleTimeout = std::chrono::seconds(1);
  Outcome out = run(session, std::move(r));
  ASSERT_TRUE(out.result.error) << "the reply came after the session's limit but before the request's";
  EXPECT_NE(out.result.error->description.find("the last 1 seconds"), std::string::npos)
      << out.result.error->description;
}

TEST(UrlSession, IdleMeansNoByteForTheTimeoutNotFewBytesASecond) {
  std::promise<Outcome> trickled, stopped;
  UrlSession session(platform::UrlSessionConfiguration{std::chrono::seconds(3)});
  TestHttpServer server;
  server.setConcurrent(true);
  TestHttpReply trickle{200, "OK", {}, "abcde"};
  trickle.pause = 1500ms;  // slow, never quiet for 3 s
  TestHttpReply stalled{200, "OK", {}, "xy"};
  stalled.pause = 5000ms;  // the head, then quiet
  server.setResponder([&](const RecordedRequest& r) { return r.target == "/trickle" ? trickle : stalled; });
  // Both completions capture the promises by reference. The test waits on both futures before the
  // promises go out of scope.
  session.dataTask(request(server.url("/trickle")), [&](UrlTaskResult result) { trickled.set_value({result, {}}); });
  session.dataTask(request(server.url("/stalled")), [&](UrlTaskResult result) { stopped.set_value({result, {}}); });
  auto trickledResult = trickled.get_future();
  auto stoppedResult = stopped.get_future();
  ASSERT_EQ(trickledResult.wait_for(20s), std::future_status::ready);
  ASSERT_EQ(stoppedResult.wait_for(20s), std::future_status::ready);

  UrlTaskResult got = trickledResult.get().result;
  ASSERT_FALSE(got.error) << got.error->description;
  EXPECT_EQ(got.data, "abcde");
  got = stoppedResult.get().result;
  ASSERT_TRUE(got.error);
  // Pieces 1.5 s apart never leave 3 s without a byte, so the trickle completes. The stalled reply
  // goes quiet past 3 s and fails with this exact description.
  EXPECT_EQ(got.error->description, "Operation timed out: no byte sent or received in the last 3 seconds");
}

TEST(UrlSession, AReplyLimitEndsALongerBodyAndRefusesOneAnnouncedLonger) {
  // Gzip of 2000 and of 1000 bytes "a": the limit counts the bytes as decoded.
  const std::string gzip2000("\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\x4b\x4c\x1c\x05\xa3\x60\x14\x8c\x82\x51\x30\x0a"
                             "\x46\xc1\x50\x07\x00\x39\x3e\x13\xa8\xd0\x07\x00\x00",
                             35);
  const std::string gzip1000("\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\x4b\x4c\x1c\x05\xa3\x60\x14\x0c\x77\x00\x00\x03"
                             "\xda\x38\x9a\xe8\x03\x00\x00",
                             29);
  // data is the expected body, or nullopt when the reply must be refused with no response and no
  // data.
  struct Case {
    const char* name;
    TestHttpReply reply;
    std::string method = "GET";
    std::optional<std::string> data;  // nullopt: refused
  };
  TestHttpReply unannounced{200, "OK", {}, std::string(1001, 'a')};
  unannounced.noContentLength = true;
  TestHttpReply announced{200, "OK", {}, "a"};
  // A length of 2^40 is announced, but the one byte comes only after 60 s. Only a refusal on the
  // head can end within run's 5 s bound.
  announced.contentLength = 1ull << 40;
  announced.pause = 60s;  // refused on the head: the byte comes long after the test's wait
  TestHttpReply headOfLarge{200, "OK", {}, ""};
  // A HEAD reply may announce any length because no body follows, so it is not refused and its
  // data is empty.
  headOfLarge.contentLength = 1ull << 40;
  const Case cases[] = {
      {"at the limit", {200, "OK", {}, std::string(1000, 'a')}, "GET", std::string(1000, 'a')},
      {"one over, announced", {200, "OK", {}, std::string(1001, 'a')}, "GET", std::nullopt},
      {"one over, unannounced", unannounced, "GET", std::nullopt},
      {"announced far over", announced, "GET", std::nullopt},
      {"decoded over", {200, "OK", {{"Content-Encoding", "gzip"}}, gzip2000}, "GET", std::nullopt},
      {"decoded at the limit", {200, "OK", {{"Content-Encoding", "gzip"}}, gzip1000}, "GET", std::string(1000, 'a')},
      {"an error status's body too", {404, "Not Found", {}, std::string(1001, 'a')}, "GET", std::nullopt},
      {"a head's length has no body", headOfLarge, "HEAD", ""},
  };
  // One session serves every case. Each case gets a fresh server so that queued replies do not
  // carry over.
  UrlSession session(platform::UrlSessionConfiguration{std::chrono::seconds(30)});
  for (const Case& c : cases) {
    TestHttpServer server;
    server.enqueue(c.reply);
    UrlRequest r = request(server.url(), c.method);
    // With a limit of 1000, exactly 1000 bytes pass and 1001 fail. This holds whether the length
    // is announced, missing, or reached only after gzip decoding, and for error statuses too.
    r.replyLimit = 1000;
    Outcome out = run(session, std::move(r), 5s);
    if (c.data) {
      ASSERT_FALSE(out.result.error) << c.name << ": " << out.result.error->description;
      EXPECT_EQ(out.result.data, *c.data) << c.name;
    } else {
      ASSERT_TRUE(out.result.error) << c.name;
      EXPECT_FALSE(out.result.response) << c.name;
      EXPECT_EQ(out.result.data, "") << c.name;
      EXPECT_EQ(out.result.error->description, "Reply body larger than 1000 bytes") << c.name;
    }
  }
}

TEST(UrlSession, DestroyingASessionDropsRequestsInFlight) {
  TestHttpServer server;
  // The reply waits 3 s. The session is destroyed as soon as the server has the request, and its
  // completion must never run.
  server.enqueue({200, "OK", {}, "", 3000ms, false});
  std::atomic<bool> called{false};
  {
    UrlSession session;
    session.dataTask(request(server.url()), [&](UrlTaskResult) { called = true; });
    ASSERT_TRUE(server.waitForRequests(1, 10s));
  }
  EXPECT_FALSE(called);
}

// A completion of a request that ended still runs while its session goes, and
// may start a request on it (a retry, say): that request is dropped like any
// other in flight, on a session that stands until the completion has returned.
TEST(UrlSession, ACompletionRunningAsItsSessionGoesMayStartARequest) {
  TestHttpServer server;
  // Teardown timing differs from run to run, so the race is tried twenty times.
  for (int round = 0; round < 20; ++round) {
    std::promise<void> ran;
    std::atomic<bool> retried{false}, retryCompleted{false}, transfersEnded{false};
    {
      const std::set<std::string> before = threadsNamed("url session");
      // Outlives the session, whose destructor waits for the completion that reads it.
      std::string transferTask;
      UrlSession session;
      // The one new thread named url session belongs to this session. Its /proc entry disappears
      // once the thread ends.
      const std::set<std::string> after = threadsNamed("url session");
      std::set<std::string> started;
      std::set_difference(after.begin(), after.end(), before.begin(), before.end(),
                          std::inserter(started, started.end()));
      ASSERT_EQ(started.size(), 1u);
      transferTask = "/proc/self/task/" + *started.begin();
      session.dataTask(request(server.url()), [&](UrlTaskResult) {
        ran.set_value();
        // Until the session's destructor has ended its transfer thread, as far as it goes before waiting for this.
        for (int i = 0; i < 60000 && std::filesystem::exists(transferTask); ++i) std::this_thread::sleep_for(1ms);
        transfersEnded = !std::filesystem::exists(transferTask);
        // A request started during teardown must be accepted and then dropped, so its completion
        // never runs.
        session.dataTask(request(server.url()), [&](UrlTaskResult) { retryCompleted = true; });
        retried = true;
      });
      // Leaving the block destroys the session right after the first completion has started.
      ASSERT_EQ(ran.get_future().wait_for(60s), std::future_status::ready);
    }
    EXPECT_TRUE(transfersEnded);
    EXPECT_TRUE(retried);
    EXPECT_FALSE(retryCompleted);
  }
}

TEST(UrlSession, AtRestItsTransferThreadSleepsUntilThereIsWork) {
  TestHttpServer server;
  const std::set<std::string> before = threadsNamed("url session");
  UrlSession session;
  std::set<std::string> ours;
  for (const std::string& id : threadsNamed("url session"))
    if (!before.count(id)) ours.insert(id);
  ASSERT_EQ(ours.size(), 1u);
  const std::string thread = *ours.begin();
  // One request before, one after: the thread still serves.
  ASSERT_FALSE(run(session, request(server.url())).result.error);
  // Counted after a finished request. Over 3.5 s at rest at most one wake-up is allowed, while a
  // once-a-second poll would give three.
  const long long rested = wakeUps(thread);
  std::this_thread::sleep_for(3500ms);
  // Polling once a second would have woken it three times.
  EXPECT_LE(wakeUps(thread) - rested, 1);
  // A request after the rest shows the sleeping thread still wakes for new work.
  Outcome later = run(session, request(server.url()));
  EXPECT_FALSE(later.result.error);
  EXPECT_TRUE(later.result.response);
}

TEST(UrlSession, RepliesTakeFromTheirBudgetUntilTheirDataIsGone) {
  TestHttpServer server;
  TestHttpReply unannounced{200, "OK", {}, std::string(1000, 'u')};
  unannounced.noContentLength = true;
  server.setResponder([&](const RecordedRequest& r) {
    if (r.target == "/unannounced") return unannounced;
    if (r.target == "/missing") return TestHttpReply{404, "Not Found", {}, std::string(1000, 'm')};
    if (r.target == "/over-limit") return TestHttpReply{200, "OK", {}, std::string(5000, 'o')};
    return TestHttpReply{200, "OK", {}, std::string(1000, 'a')};
  });
  // The 3000-byte budget is shared by every request that carries it. A reply takes its bytes while
  // its result is kept and gives them back when that result is destroyed.
  auto budget = std::make_shared<platform::UrlReplyBudget>(3000);
  UrlSession session;
  auto budgeted = [&](const std::string& path) {
    UrlRequest r = request(server.url(path));
    r.replyBudget = budget;
    r.replyLimit = 4000;
    return run(session, std::move(r)).result;
  };
  std::vector<UrlTaskResult> kept;
  kept.push_back(budgeted("/a"));
  kept.push_back(budgeted("/unannounced"));
  kept.push_back(budgeted("/missing"));  // an error status's body is held as well
  for (const UrlTaskResult& r : kept) ASSERT_FALSE(r.error) << r.error->description;
  EXPECT_EQ(kept[1].data, std::string(1000, 'u'));
  EXPECT_EQ(kept[2].response->statusCode, 404);
  // Three kept replies of 1000 bytes use up the whole budget. One has no Content-Length and one
  // has a 404 status, and both still count.
  EXPECT_EQ(budget->left(), 0u);

  // With nothing left, a reply is refused whether its length is announced or not.
  for (const char* path : {"/a", "/unannounced"}) {
    UrlTaskResult refused = budgeted(path);
    ASSERT_TRUE(refused.error) << path;
    EXPECT_EQ(refused.error->description, "Reply bodies in flight larger than 3000 bytes") << path;
    EXPECT_FALSE(refused.response);
    EXPECT_EQ(refused.data, "");
  }
  // Erasing the first kept result gives its 1000 bytes back, so the next 1000-byte reply fits.
  kept.erase(kept.begin());
  EXPECT_EQ(budget->left(), 1000u);
  kept.push_back(budgeted("/unannounced"));
  EXPECT_FALSE(kept.back().error);
  // A reply over its limit gives back what it took.
  kept.erase(kept.begin());
  // Erasing another result leaves 1000 free. The 5000-byte reply passes its limit of 4000 and
  // fails, and the budget still shows 1000 afterwards, so a refused reply keeps nothing.
  UrlTaskResult over = budgeted("/over-limit");
  ASSERT_TRUE(over.error);
  EXPECT_EQ(over.error->description, "Reply body larger than 4000 bytes");
  EXPECT_EQ(budget->left(), 1000u);
  kept.clear();
  // Once every kept result is gone, the budget is back to its full 3000.
  EXPECT_EQ(budget->left(), 3000u);
  // A request without a budget takes from none.
  EXPECT_FALSE(run(session, request(server.url("/a"))).result.error);
  EXPECT_EQ(budget->left(), 3000u);
}

}  // namespace
