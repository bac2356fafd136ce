/*
 * Sets up the upload tests and checks what each reply script hands the page. SetUp builds
 * temporary base and home folders with both queue folders, points INKORA_OUTPUT_DIR and HOME at
 * them, and wires the handler to a recording view, with alerts going into alerts_ and events_. A
 * test posts a message, waits for replies, then reads each one with reply(i), which runs the
 * captured script in a JavaScript stub.
 */
#include "documents/upload_test_support.h"

#include "support/main_queue.h"
#include "support/page_runner.h"

#include <chrono>
#include <cstdlib>
#include <fstream>

PageCall RunInPage(const std::string& script) {
  // The stub defines only window.inkora._onUploadResult, which stores its argument in got.
  PageRunner page("var got; var window = { inkora: { _onUploadResult: function (s) { got = s; } } };");
  PageCall call;
  if (!page.run(script)) {
    ADD_FAILURE() << "the page call threw: " << script;
    return call;
  }
  // JSON.stringify carries every character of the JavaScript strings out exactly.
  std::string argument = page.text("typeof got === 'string' ? JSON.stringify(got) : 'null'");
  std::string parsed = page.text("typeof got === 'string' ? JSON.stringify(JSON.parse(got)) : 'null'");
  nlohmann::json literal = nlohmann::json::parse(argument);
  // If got was never set to a string, argument is the text 'null' and call stays uncalled.
  if (literal.is_string()) {
    call.called = true;
    call.argument = literal.get<std::string>();
    call.parsedByPage = nlohmann::json::parse(parsed);
  }
  return call;
}

void UploadTest::SetUp() {
  log_.begin("upload-log");
  base_ = dir_.path() / "base";
  home_ = dir_.path() / "home";
  std::filesystem::create_directories(base_ / "sign-myself");
  std::filesystem::create_directories(base_ / "request-signature");
  std::filesystem::create_directories(home_);
  setenv("INKORA_OUTPUT_DIR", base_.c_str(), 1);
  setenv("HOME", home_.c_str(), 1);
  view_ = std::make_shared<RecordingWebView>(&events_);
  handler_ = std::make_shared<UploadPrintedFileHandler>([this](const std::string& m, const std::string& i) {
    alerts_.push_back({m, i});
    events_.push_back("alert");
  });
  handler_->setWebView(view_);
  server_ = std::make_unique<TestHttpServer>();
  // Unless a test sets other replies, each request gets 200 with envelope id ENV-1.
  server_->setDefaultReply({200, "OK", {}, R"({"data":{"alphaCreateEnvelope":{"id":"ENV-1"}}})", {}, false});
}

void UploadTest::TearDown() {
  // Queued main-queue tasks run before the server is destroyed.
  DrainMainQueue();
  server_.reset();
}

void UploadTest::post(const std::string& body) {
  handler_->didReceiveScriptMessage(platform::ScriptValue{platform::ScriptValue::Kind::String, body});
}

nlohmann::json UploadTest::message(const std::string& path, const std::string& endpoint) {
  return {{"path", path},
          {"token", "tok-secret-123"},
          {"endpoint", endpoint.empty() ? server_->url("/graphql") : endpoint},
          {"envelopeName", "Contract"},
          {"envelopeFlowType", "sign_myself"}};
}

std::string UploadTest::queueFile(const std::string& name, const std::string& content, const char* queue) {
  std::filesystem::path path = base_ / queue / name;
  std::ofstream(path, std::ios::binary) << content;
  return path.string();
}

bool UploadTest::waitForReplies(size_t count) {
  // Gives up after 30 seconds and returns false if fewer replies arrived.
  return PumpMainQueueUntil([&] { return view_->scripts.size() >= count; }, std::chrono::seconds(30));
}

nlohmann::json UploadTest::reply(size_t i) {
  if (i >= view_->scripts.size()) {
    ADD_FAILURE() << "no reply " << i;
    return nullptr;
  }
  PageCall call = RunInPage(view_->scripts[i]);
  EXPECT_TRUE(call.called) << view_->scripts[i];
  // Without exceptions, invalid JSON gives a discarded value, so the comparison below fails
  // instead of throwing.
  nlohmann::json record = nlohmann::json::parse(call.argument, nullptr, false);
  EXPECT_EQ(record, call.parsedByPage);
  return record;
}

std::string UploadTest::logSinceStart() { return log_.sinceBegin(); }
