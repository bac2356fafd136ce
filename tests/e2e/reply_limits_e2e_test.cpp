// The real application under Xvfb against a service that answers hugely: an
// upload answered with gzip that inflates to hundreds of megabytes, a relay
// reply of the old 64 MiB limit made of bytes that take six each once escaped,
// twenty limit-sized replies at once, and an envelope id that holds a line
// feed. Each is refused or taken as it should be, the page's other requests are
// answered meanwhile, the application's memory stays within bounds, the log
// keeps one line per message, and at rest the URL session's thread sleeps.
#include "support/app_session.h"
#include "support/context_switches.h"
#include "support/page_driver.h"
#include "support/port_lock.h"
#include "support/test_files.h"
#include "support/test_http_server.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

constexpr size_t kLimit = 1048576;  // the page's reply limit, as the README gives it
const std::string kTooLarge = "Reply body larger than 1048576 bytes";

// The test's own script: each command is a log line the test waits for. It
// posts as the page does, through the page's bridge, and logs every answer by
// its size and a check of its bytes (a reply of bytes 0x01 comes whole or not).
std::string driverScript(const std::string& base, const std::string& pdf) {
  return "(function () {\n"
         "  var base = " + json(base).dump() + ";\n"
         "  var pdf = " + json(pdf).dump() + ";\n"
         R"JS(
  var bridge = window.InkoraPage.bridge;
  function log(text) { bridge.log('e2e ' + text); }
  function ones(text) { return /^\x01*$/.test(text); }
  function get(name, path) {
    bridge.httpGet(base + path, function (text, error) {
      log('get ' + name + ' ' + JSON.stringify(error !== null ? { error: error }
                                                : { length: text.length, ones: ones(text) }));
    });
  }
  function token(name) {
    var sent = bridge.postToken(base + '/token', 'grant_type=x', function (text, error) {
      log('token ' + name + ' ' + JSON.stringify([text, error]));
    });
    if (!sent) log('token ' + name + ' not sent');
  }
  function upload(name, endpoint) {
    bridge.post('uploadPrintedFile', JSON.stringify({ path: pdf, token: 't', endpoint: base + endpoint,
                                                      envelopeName: name, envelopeFlowType: 'sign_myself' }));
  }
  var onUpload = window.inkora._onUploadResult;
  window.inkora._onUploadResult = function (text) {
    var record = JSON.parse(text);
    log('upload ' + JSON.stringify(record.error !== undefined ? { error: record.error }
                                   : { id: record.envelopeId.length > 100 ? record.envelopeId.length
                                                                          : record.envelopeId }));
    onUpload(text);
  };
  var steps = {
    inflating: function () { upload('inflating', '/upload/inflating'); get('meanwhile', '/small'); token('meanwhile'); },
    forged: function () { upload('forged', '/upload/forged'); },
    escaped: function () { get('escaped', '/ones/old-limit'); get('at-limit', '/ones/limit'); },
    twenty: function () { for (var i = 0; i < 20; i++) get('many-' + i, '/ones/limit?' + i); token('twenty'); },
    after: function () { token('after'); }
  };
  window.inkora.handleCallback = (function (original) {
    return function (url) {
      var step = /^inkoraprinter:\/\/e2e-step\/(\w+)$/.exec(url);
      if (step && steps[step[1]]) steps[step[1]](); else original(url);
    };
  })(window.inkora.handleCallback);
  log('ready');
})();
)JS";
}

// VmRSS or VmHWM of the process, in bytes.
long long memoryOf(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(field + ":", 0) != 0) continue;
    return std::stoll(line.substr(field.size() + 1)) * 1024;
  }
  return -1;
}

// The voluntary and involuntary switches of the process's thread of that name; -1 when none.
long long wakeUpsOfThread(pid_t pid, const std::string& name) {
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string text;
    if (!std::getline(comm, text) || text != name) continue;
    return ContextSwitchesIn(task.path() / "status");
  }
  return -1;
}

TEST(ReplyLimitsE2E, HugeEscapedAndConcurrentRepliesAreBoundedAndTheRestIsAnswered) {
  PortLock ports;  // the application starts the printer service
  TestHttpServer service;
  service.setConcurrent(true);
  service.setKeepBodies(false);
  // 256 MiB of zeros in a quarter megabyte of gzip.
  const std::string inflating = Gzip(std::string(256u << 20, '\0'));
  const std::string oldLimit(64u << 20, '\x01');
  const std::string atLimit(kLimit, '\x01');
  const std::string forgedId = "ENV-1\n[00:00:00] forged line";
  service.setResponder([&](const RecordedRequest& request) -> TestHttpReply {
    const std::string& target = request.target;
    if (target == "/upload/inflating") return {200, "OK", {{"Content-Encoding", "gzip"}}, inflating};
    if (target == "/upload/forged")
      return {200, "OK", {}, json{{"data", {{"alphaCreateEnvelope", {{"id", forgedId}}}}}}.dump()};
    if (target == "/ones/old-limit") return {200, "OK", {}, oldLimit};
    if (target.rfind("/ones/limit", 0) == 0) return {200, "OK", {}, atLimit};
    if (target == "/token") return {200, "OK", {}, R"({"access_token":"t"})"};
    return {200, "OK", {}, "small"};
  });

  AppSession app;
  app.useOwnBundle();
  const fs::path pdf = app.outputDir() / "sign-myself" / "doc_1_20260101_000000.pdf";
  fs::create_directories(pdf.parent_path());
  WriteFile(pdf, "%PDF-1.4\n%%EOF\n");
  AddPageScript(app, "e2e-reply-limits.js", driverScript(service.url(""), pdf.string()));
  app.start();
  ASSERT_TRUE(app.waitForLog("[JS] e2e ready")) << app.diagnostics();
  const pid_t pid = app.appPid();
  ASSERT_GT(pid, 0);
  auto step = [&](const std::string& name) { app.runInDisplay("'" + app.executable().string() + "' 'inkoraprinter://e2e-step/" + name + "'"); };
  auto shown = [&](const std::string& what) -> json {
    std::smatch match;
    const std::string log = app.logText();
    if (!std::regex_search(log, match, std::regex("\\[JS\\] e2e " + what + " ([^\\n]+)"))) return nullptr;
    return json::parse(match[1].str(), nullptr, false);
  };

  // An upload answered with gzip that inflates past the limit; a GET and a token request meanwhile.
  step("inflating");
  ASSERT_TRUE(app.waitForLog("[JS] e2e upload ", 60s)) << app.diagnostics();
  ASSERT_TRUE(app.waitForLog("[JS] e2e get meanwhile ", 60s)) << app.diagnostics();
  ASSERT_TRUE(app.waitForLog("[JS] e2e token meanwhile ", 60s)) << app.diagnostics();
  EXPECT_EQ(shown("upload"), json({{"error", kTooLarge}}));
  EXPECT_EQ(shown("get meanwhile"), json({{"length", 5}, {"ones", false}}));
  EXPECT_EQ(shown("token meanwhile"), json::array({R"({"access_token":"t"})", nullptr}));
  EXPECT_NE(app.logText().find("[uploadPrintedFile] Network error: " + kTooLarge + "\n"), std::string::npos);

  // An envelope id with a line feed reaches the page whole and writes no line of its own.
  step("forged");
  ASSERT_TRUE(app.waitForLog("[JS] e2e upload {\"id\"", 60s)) << app.diagnostics();
  EXPECT_NE(app.logText().find("[JS] e2e upload " + json({{"id", forgedId}}).dump() + "\n"), std::string::npos)
      << app.logText();
  EXPECT_NE(app.logText().find("] [uploadPrintedFile] OK -> envelope ENV-1\\n[00:00:00] forged line\n"),
            std::string::npos)
      << app.logText();
  for (const std::string& message : app.logMessages()) EXPECT_NE(message.rfind("forged line", 0), 0u) << message;

  // Bytes 0x01: six each once escaped. The old limit's reply is refused; one at the limit comes whole.
  const long long resting = memoryOf(pid, "VmRSS");
  step("escaped");
  ASSERT_TRUE(app.waitForLog("[JS] e2e get escaped ", 60s)) << app.diagnostics();
  ASSERT_TRUE(app.waitForLog("[JS] e2e get at-limit ", 60s)) << app.diagnostics();
  EXPECT_EQ(shown("get escaped"), json({{"error", kTooLarge}}));
  EXPECT_EQ(shown("get at-limit"), json({{"length", kLimit}, {"ones", true}}));

  // Twenty at once: each comes whole or is refused by the size error, and a token request is answered too.
  step("twenty");
  for (int i = 0; i < 20; ++i)
    ASSERT_TRUE(app.waitForLog("[JS] e2e get many-" + std::to_string(i) + " ", 120s)) << app.diagnostics();
  ASSERT_TRUE(app.waitForLog("[JS] e2e token twenty ", 60s)) << app.diagnostics();
  int whole = 0;
  for (int i = 0; i < 20; ++i) {
    json got = shown("get many-" + std::to_string(i));
    if (got == json({{"length", kLimit}, {"ones", true}})) ++whole;
    else EXPECT_EQ(got, json({{"error", "Reply bodies in flight larger than 16777216 bytes"}})) << i;
  }
  EXPECT_GE(whole, 8);  // the budget holds sixteen, less what the token reply and late holds take
  // Answered meanwhile: with its reply, or with the size error while the budget was spent.
  const json tokenMeanwhile = shown("token twenty");
  EXPECT_TRUE(tokenMeanwhile == json::array({R"({"access_token":"t"})", nullptr}) ||
              tokenMeanwhile == json::array({nullptr, "Reply bodies in flight larger than 16777216 bytes"}))
      << tokenMeanwhile;
  // Once the page has the answers, the budget is whole again.
  step("after");
  ASSERT_TRUE(app.waitForLog("[JS] e2e token after ", 60s)) << app.diagnostics();
  EXPECT_EQ(shown("token after"), json::array({R"({"access_token":"t"})", nullptr}));
  const long long peak = memoryOf(pid, "VmHWM");
  std::printf("[ info ] resting RSS %lld MiB, peak %lld MiB\n", resting >> 20, peak >> 20);
  EXPECT_LT(peak - resting, 1ll << 30) << "resting " << resting << ", peak " << peak;

  // The log holds every message as one bounded line.
  std::istringstream lines(app.logText());
  for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 8192u + 80u) << line.substr(0, 200);

  // At rest the URL session's thread sleeps: polling once a second would wake it three times.
  const long long before = wakeUpsOfThread(pid, "url session");
  ASSERT_GE(before, 0);
  std::this_thread::sleep_for(3500ms);
  EXPECT_LE(wakeUpsOfThread(pid, "url session") - before, 1);
}

}  // namespace
