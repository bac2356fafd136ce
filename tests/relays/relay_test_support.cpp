/*
 * Shared fixture and helpers for the relay tests. SetUp connects both handlers to one recording
 * web view and starts a test HTTP server. Tests post messages and pump the main queue until enough
 * scripts are recorded. Each recorded script then becomes JSON again by running in a small
 * JavaScript page whose callbacks record their arguments. Each script is decoded alone, so it must
 * make at most one call. logSinceStart returns the log captured since SetUp.
 */
#include "relays/relay_test_support.h"

#include "support/main_queue.h"
#include "support/page_runner.h"

#include <thread>

namespace {

// Each callback records its arguments, as they arrived, in `calls`.
constexpr const char* kStandInPage = R"JS(
var calls = [];
function record(name, args) {
  var got = [name];
  for (var i = 0; i < args.length; i++) {
    var a = args[i];
    got.push(a === null || typeof a === 'string' ? a : { 'not a string': typeof a });
  }
  calls.push(got);
}
var window = { inkora: {
  _onHttpGetResponse: function () { record('get', arguments); },
  _onTokenResponse: function () { record('token', arguments); }
} };
)JS";

}  // namespace

nlohmann::json RunAnswerInPage(const std::string& script) {
  PageRunner page(kStandInPage);
  // A script that throws fails the test and gives null.
  if (!page.run(script)) {
    ADD_FAILURE() << "the answer threw: " << script;
    return nullptr;
  }
  // JSON.stringify carries every character of the JavaScript strings out exactly.
  nlohmann::json calls = nlohmann::json::parse(page.text("JSON.stringify(calls)"), nullptr, false);
  // Output that does not parse, or more than one call, fails the test.
  if (!calls.is_array() || calls.size() > 1) {
    ADD_FAILURE() << "not one call: " << calls.dump() << " from " << script;
    return nullptr;
  }
  // A script that made no call gives null JSON without a failure.
  return calls.empty() ? nlohmann::json() : calls[0];
}

TestHttpReply Reply(int status, std::string body, std::vector<std::pair<std::string, std::string>> headers) {
  TestHttpReply reply;
  reply.status = status;
  // The reason phrase is fixed, and the tests check only the status.
  reply.reason = "Reason";
  reply.headers = std::move(headers);
  reply.body = std::move(body);
  return reply;
}

void RelayTest::SetUp() {
  log_.begin("relays-log");
  view_ = std::make_shared<RecordingWebView>();
  getHandler_ = std::make_shared<HttpGetHandler>();
  getHandler_->setWebView(view_);
  tokenHandler_ = std::make_shared<PostTokenHandler>();
  tokenHandler_->setWebView(view_);
  server_ = std::make_unique<TestHttpServer>();
}

void RelayTest::TearDown() {
  // Answers still queued run before the server is destroyed.
  DrainMainQueue();
  server_.reset();
}

void RelayTest::postGet(const std::string& body) {
  postGetValue(platform::ScriptValue{platform::ScriptValue::Kind::String, body});
}

void RelayTest::postToken(const std::string& body) {
  postTokenValue(platform::ScriptValue{platform::ScriptValue::Kind::String, body});
}

bool RelayTest::waitForAnswers(size_t count, std::chrono::seconds limit) {
  return PumpMainQueueUntil([&] { return view_->scripts.size() >= count; }, limit);
}

void RelayTest::settle() {
  // 100 rounds of draining with 5 ms pauses, about half a second, let work finishing on other
  // threads post to the queue and be run.
  for (int i = 0; i < 100; ++i) {
    DrainMainQueue();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

nlohmann::json RelayTest::answer(size_t i) {
  // An index with no recorded script fails the test and gives null.
  if (i >= view_->scripts.size()) {
    ADD_FAILURE() << "no answer " << i;
    return nullptr;
  }
  return RunAnswerInPage(view_->scripts[i]);
}

std::string RelayTest::logSinceStart() { return log_.sinceBegin(); }
