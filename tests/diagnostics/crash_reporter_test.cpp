#include "diagnostics/crash_reporter.h"
#include "diagnostics/crash_signal_handler.h"
#include "platform/file_contents.h"
#include "support/stderr_capture.h"
#include "support/test_files.h"
#include "support/test_http_server.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <map>
#include <optional>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using nlohmann::json;

extern char** environ;

namespace {

std::string readFile(const fs::path& path) { return platform::readFileContents(path).value_or(""); }

struct ChildResult {
  pid_t pid = 0;
  int status = 0;
  std::string errorOutput;
};

// Runs the helper with HOME set to home and no core dump; bounded wait.
ChildResult runHelper(const fs::path& home, const std::string& mode, const std::string& dsn,
                      const std::string& release = "inkora-printer@9.8.7") {
  std::string homeVariable = "HOME=" + home.string();
  std::vector<char*> environment;
  for (char** entry = environ; *entry; ++entry) {
    if (strncmp(*entry, "HOME=", 5) != 0) environment.push_back(*entry);
  }
  environment.push_back(homeVariable.data());
  environment.push_back(nullptr);
  std::string program = CRASH_HELPER;
  std::vector<std::string> args = {program, mode, dsn, release};
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  fs::path errorFile = home / ("helper-" + mode + ".err");

  ChildResult result;
  int errorFd = open(errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  pid_t pid = fork();
  if (pid == 0) {
    rlimit noCore{0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    dup2(errorFd, STDERR_FILENO);
    execve(program.c_str(), argv.data(), environment.data());
    _exit(127);
  }
  close(errorFd);
  result.pid = pid;
  for (int waited = 0;; ++waited) {
    pid_t done = waitpid(pid, &result.status, WNOHANG);
    if (done == pid) break;
    // Only a hang: a sanitizer build on a busy machine may take its time over a crash.
    if (waited >= 30000) {
      kill(pid, SIGKILL);
      waitpid(pid, &result.status, 0);
      ADD_FAILURE() << "helper " << mode << " did not end within 300 s";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  result.errorOutput = readFile(errorFile);
  return result;
}

fs::path pendingFolderOf(const fs::path& home) { return home / "Library/Logs/InkoraPrint/crash-reports"; }

std::vector<std::string> entries(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ignored;
  for (fs::directory_iterator it(folder, ignored), end; !ignored && it != end; it.increment(ignored)) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string closedDsn(const ClosedPort& port) {
  return "http://testkey@127.0.0.1:" + std::to_string(port.port()) + "/7";
}

class CrashReporterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::is_directory(home_.path()));
    folder_ = pendingFolderOf(home_.path());
    for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
      unsetenv(name);
    }
  }

  // One real crash; returns the name of the report it left.
  std::string crashOnce(const std::string& dsn) {
    auto before = entries(folder_);
    ChildResult child = runHelper(home_.path(), "segv", dsn);
    EXPECT_TRUE(WIFSIGNALED(child.status) && WTERMSIG(child.status) == SIGSEGV) << child.errorOutput;
    auto after = entries(folder_);
    std::vector<std::string> added;
    std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(added));
    EXPECT_EQ(added.size(), 1u);
    return added.empty() ? "" : added.front();
  }

  void startInFolder(const std::string& dsn) {
    crashReporterStartInFolder(
        [&](CrashReporterOptions& options) {
          options.dsn = dsn;
          options.release = "inkora-printer@1.0";
          options.environment = "production";
        },
        folder_.string());
  }

  TempDir home_;
  fs::path folder_;
};

TEST(CrashReporterDsn, EndpointFromDsn) {
  struct Case {
    const char* dsn;
    const char* url;  // nullptr: refused
    const char* auth;
  };
  const Case cases[] = {
      {"https://abc123@o1.ingest.example.com/42", "https://o1.ingest.example.com/api/42/envelope/",
       "Sentry sentry_version=7, sentry_client=inkora.crash-reporter/1.0.0, sentry_key=abc123"},
      {"http://k@127.0.0.1:8080/sentry/9", "http://127.0.0.1:8080/sentry/api/9/envelope/",
       "Sentry sentry_version=7, sentry_client=inkora.crash-reporter/1.0.0, sentry_key=k"},
      {"HTTPS://pub:sec@host/1", "https://host/api/1/envelope/",
       "Sentry sentry_version=7, sentry_client=inkora.crash-reporter/1.0.0, sentry_key=pub, sentry_secret=sec"},
      {"", nullptr, nullptr},
      {"ftp://key@host/1", nullptr, nullptr},
      {"https://host/1", nullptr, nullptr},           // no key
      {"https://@host/1", nullptr, nullptr},          // empty key
      {"https://key@/1", nullptr, nullptr},           // no host
      {"https://key@host", nullptr, nullptr},         // no project
      {"https://key@host/", nullptr, nullptr},        // empty project
      {"https://key@host/1?x=y", nullptr, nullptr},   // query
      {"https://ke y@host/1", nullptr, nullptr},      // space
      {"https://key@host/1\r\nX: y", nullptr, nullptr},  // header injection
      {"https://k,x=1@host/1", nullptr, nullptr},     // would add an auth field
      {"key@host/1", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dsn);
    auto endpoint = crashReporterEndpointFromDsn(c.dsn);
    if (!c.url) {
      EXPECT_FALSE(endpoint.has_value());
      continue;
    }
    ASSERT_TRUE(endpoint.has_value());
    EXPECT_EQ(endpoint->url, c.url);
    EXPECT_EQ(endpoint->authHeader, c.auth);
  }
}

struct CrashCase {
  const char* mode;
  int signal;
  const char* type;
  bool crashesInHelper;  // the crashing frame is in the helper's own code
};

void PrintTo(const CrashCase& c, std::ostream* out) { *out << c.mode; }

class CrashReporterCrash : public CrashReporterTest, public ::testing::WithParamInterface<CrashCase> {};

TEST_P(CrashReporterCrash, LeavesOneReportAndDiesBySameSignal) {
  const CrashCase& c = GetParam();
  ClosedPort port;
  ChildResult child = runHelper(home_.path(), c.mode, closedDsn(port));
  ASSERT_TRUE(WIFSIGNALED(child.status)) << "status " << child.status << "\n" << child.errorOutput;
  EXPECT_EQ(WTERMSIG(child.status), c.signal) << child.errorOutput;

  auto names = entries(folder_);
  ASSERT_EQ(names.size(), 1u) << "exactly one report, no leftover temporary file";
  EXPECT_TRUE(crashReportFileNameIsValid(names[0])) << names[0];
  std::string text = readFile(folder_ / names[0]);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.find('\n'), text.size() - 1) << "one line of JSON";
  json event = json::parse(text);

  EXPECT_EQ(names[0].substr(21, 32), event["event_id"].get<std::string>());
  EXPECT_TRUE(event["timestamp"].is_number());
  EXPECT_GT(event["timestamp"].get<double>(), 1.6e9);
  EXPECT_EQ(event["platform"], "native");
  EXPECT_EQ(event["level"], "fatal");
  EXPECT_EQ(event["release"], "inkora-printer@9.8.7");
  EXPECT_EQ(event["environment"], "production");
  for (const char* absent : {"transaction", "spans", "type", "request", "breadcrumbs"}) {
    EXPECT_FALSE(event.contains(absent)) << absent;
  }
  EXPECT_FALSE(event.contains("contexts") && event["contexts"].contains("trace"));

  const json& exception = event["exception"]["values"].at(0);
  EXPECT_EQ(exception["type"], c.type);
  EXPECT_EQ(exception["mechanism"]["type"], "signalhandler");
  EXPECT_EQ(exception["mechanism"]["handled"], false);
  EXPECT_EQ(exception["mechanism"]["meta"]["signal"]["number"], c.signal);
  EXPECT_EQ(exception["mechanism"]["meta"]["signal"]["name"], c.type);
  if (std::string(c.mode) == "thread-segv") {
    EXPECT_NE(exception["thread_id"], child.pid);
  } else {
    EXPECT_EQ(exception["thread_id"], child.pid);
  }

  // Frames: outermost first, each within the module it names, with module+offset.
  fs::path helper = fs::canonical(CRASH_HELPER);
  const json& frames = exception["stacktrace"]["frames"];
  ASSERT_GE(frames.size(), 2u);
  std::map<std::string, std::pair<unsigned long long, unsigned long long>> images;
  for (const json& image : event["debug_meta"]["images"]) {
    EXPECT_EQ(image["type"], "elf");
    images[image["code_file"]] = {std::stoull(image["image_addr"].get<std::string>(), nullptr, 16),
                                  image["image_size"].get<unsigned long long>()};
  }
  bool helperSeen = false;
  for (const json& frame : frames) {
    unsigned long long address = std::stoull(frame["instruction_addr"].get<std::string>(), nullptr, 16);
    if (!frame.contains("package")) continue;
    std::string package = frame["package"];
    unsigned long long base = std::stoull(frame["image_addr"].get<std::string>(), nullptr, 16);
    ASSERT_TRUE(images.count(package)) << package;
    EXPECT_EQ(images[package].first, base);
    EXPECT_GE(address, base);
    EXPECT_LT(address, base + images[package].second);
    std::ostringstream label;
    label << fs::path(package).filename().string() << "+0x" << std::hex << (address - base);
    EXPECT_EQ(frame["function"], label.str());
    if (package == helper.string()) helperSeen = true;
  }
  EXPECT_TRUE(helperSeen) << "a frame in the helper itself";
  if (c.crashesInHelper) {
    EXPECT_EQ(frames.back()["package"], helper.string()) << frames.back().dump();
  } else {
    EXPECT_NE(frames.back()["package"], helper.string()) << frames.back().dump();
  }
}

INSTANTIATE_TEST_SUITE_P(Signals, CrashReporterCrash,
                         ::testing::Values(CrashCase{"segv", SIGSEGV, "SIGSEGV", true},
                                           CrashCase{"abort", SIGABRT, "SIGABRT", false},
                                           CrashCase{"overflow", SIGSEGV, "SIGSEGV", true},
                                           CrashCase{"thread-segv", SIGSEGV, "SIGSEGV", true},
                                           CrashCase{"fpe", SIGFPE, "SIGFPE", true},
                                           CrashCase{"ill", SIGILL, "SIGILL", true}),
                         [](const auto& row) {
                           std::string name = row.param.mode;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

class CrashReporterChain : public CrashReporterTest, public ::testing::WithParamInterface<CrashCase> {};

TEST_P(CrashReporterChain, PreviousHandlerStillRuns) {
  const CrashCase& c = GetParam();
  ClosedPort port;
  ChildResult child = runHelper(home_.path(), c.mode, closedDsn(port));
  ASSERT_TRUE(WIFSIGNALED(child.status)) << child.errorOutput;
  EXPECT_EQ(WTERMSIG(child.status), c.signal);
  EXPECT_EQ(readFile(home_.path() / "previous-handler"), "previous handler ran\n");
  auto names = entries(folder_);
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(json::parse(readFile(folder_ / names[0]))["exception"]["values"][0]["type"], c.type);
}

INSTANTIATE_TEST_SUITE_P(Signals, CrashReporterChain,
                         ::testing::Values(CrashCase{"chained-segv", SIGSEGV, "SIGSEGV", true},
                                           CrashCase{"chained-abort", SIGABRT, "SIGABRT", false}),
                         [](const auto& row) {
                           std::string name = row.param.mode;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

TEST_F(CrashReporterTest, EmptyDsnWritesNoReport) {
  ChildResult child = runHelper(home_.path(), "segv", "");
  ASSERT_TRUE(WIFSIGNALED(child.status));
  EXPECT_EQ(WTERMSIG(child.status), SIGSEGV);
  EXPECT_TRUE(entries(folder_).empty());
}

TEST_F(CrashReporterTest, EmptyDsnSendsNothing) {
  ClosedPort port;
  std::string name = crashOnce(closedDsn(port));
  TestHttpServer server;
  startInFolder("");
  EXPECT_TRUE(crashReporterWaitForPendingSends(std::chrono::seconds(0)));
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(entries(folder_), std::vector<std::string>{name});
}

TEST_F(CrashReporterTest, NextStartPostsTheEnvelopeAndRemovesTheReport) {
  ClosedPort port;
  std::string name = crashOnce(closedDsn(port));
  std::string stored = readFile(folder_ / name);
  stored.pop_back();  // its newline
  TestHttpServer server;
  startInFolder("http://publickey@127.0.0.1:" + std::to_string(server.port()) + "/42");
  ASSERT_TRUE(crashReporterWaitForPendingSends(std::chrono::seconds(60)));

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const RecordedRequest& request = requests[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/api/42/envelope/");
  EXPECT_EQ(request.header("Content-Type").value_or("<none>"), "application/x-sentry-envelope");
  EXPECT_EQ(request.header("X-Sentry-Auth").value_or("<none>"),
            "Sentry sentry_version=7, sentry_client=inkora.crash-reporter/1.0.0, sentry_key=publickey");

  // Envelope: header line, one item header, the event, each ending in "\n".
  std::vector<std::string> lines;
  std::stringstream body(request.body);
  for (std::string line; std::getline(body, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 3u) << request.body;
  EXPECT_EQ(request.body.back(), '\n');
  json header = json::parse(lines[0]);
  json item = json::parse(lines[1]);
  json event = json::parse(lines[2]);
  EXPECT_EQ(header["event_id"], name.substr(21, 32));
  EXPECT_TRUE(header["sent_at"].is_string());
  EXPECT_FALSE(header.contains("dsn"));
  EXPECT_EQ(item["type"], "event");
  EXPECT_EQ(item["length"], lines[2].size());
  EXPECT_EQ(lines[2], stored);
  EXPECT_EQ(event["event_id"], header["event_id"]);
  EXPECT_TRUE(entries(folder_).empty());
}

TEST_F(CrashReporterTest, NextRunOfTheProgramSendsIt) {
  TestHttpServer server;
  std::string dsn = "http://runkey@127.0.0.1:" + std::to_string(server.port()) + "/11";
  std::string name = crashOnce(dsn);
  EXPECT_TRUE(server.requests().empty()) << "nothing was pending at the first run";
  // A report whose writer died before it was complete is removed, never sent.
  std::ofstream(folder_ / ("00000000000000000002-" + std::string(32, 'b') + ".json.tmp")) << "{\"event_id\":";
  ChildResult next = runHelper(home_.path(), "send", dsn);
  ASSERT_TRUE(WIFEXITED(next.status) && WEXITSTATUS(next.status) == 0) << next.errorOutput;
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/api/11/envelope/");
  EXPECT_NE(requests[0].body.find(name.substr(21, 32)), std::string::npos);
  EXPECT_TRUE(entries(folder_).empty());
  EXPECT_EQ(next.errorOutput.find("runkey"), std::string::npos) << next.errorOutput;
}

struct OutcomeCase {
  const char* name;
  int status;  // 0: nothing listens
  bool removed;
};

void PrintTo(const OutcomeCase& c, std::ostream* out) { *out << c.name; }

class CrashReporterOutcome : public CrashReporterTest, public ::testing::WithParamInterface<OutcomeCase> {};

TEST_P(CrashReporterOutcome, RemovedOnlyOn2xx) {
  const OutcomeCase& c = GetParam();
  ClosedPort closed;
  std::string name = crashOnce(closedDsn(closed));
  std::optional<TestHttpServer> server;
  if (c.status) {
    server.emplace();
    TestHttpReply reply;
    reply.status = c.status;
    reply.reason = "Test";
    server->setDefaultReply(reply);
  }
  int port = server ? server->port() : closed.port();
  std::string dsn = "http://secretpublickey@127.0.0.1:" + std::to_string(port) + "/5";

  StderrCapture capture(home_.path() / "stderr.txt");
  startInFolder(dsn);
  ASSERT_TRUE(crashReporterWaitForPendingSends(std::chrono::seconds(60)));
  std::string log = capture.text();

  if (server) {
    EXPECT_EQ(server->requests().size(), 1u);
  }
  if (c.removed) {
    EXPECT_TRUE(entries(folder_).empty());
  } else {
    EXPECT_EQ(entries(folder_), std::vector<std::string>{name});
  }
  if (c.status >= 300) {
    EXPECT_NE(log.find("not sent (HTTP " + std::to_string(c.status) + ")"), std::string::npos) << log;
  }
  EXPECT_EQ(log.find("secretpublickey"), std::string::npos) << "the DSN must not be logged:\n" << log;
  EXPECT_EQ(log.find(dsn), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Replies, CrashReporterOutcome,
                         ::testing::Values(OutcomeCase{"ok", 200, true}, OutcomeCase{"accepted", 202, true},
                                           OutcomeCase{"server_error", 500, false},
                                           OutcomeCase{"not_found", 404, false},
                                           OutcomeCase{"no_server", 0, false}),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(CrashReporterTest, StartReturnsBeforeTheReplyArrives) {
  ClosedPort closed;
  crashOnce(closedDsn(closed));
  TestHttpServer server;
  server.holdReplies();
  startInFolder("http://key@127.0.0.1:" + std::to_string(server.port()) + "/3");
  // Back from the start while the server still holds its reply.
  EXPECT_FALSE(crashReporterWaitForPendingSends(std::chrono::seconds(0)));
  ASSERT_TRUE(server.waitForRequests(1, std::chrono::seconds(30)));
  server.releaseReplies();
  ASSERT_TRUE(crashReporterWaitForPendingSends(std::chrono::seconds(60)));
  EXPECT_FALSE(server.heldTooLong()) << "the start waited for the reply";
  EXPECT_TRUE(entries(folder_).empty());
}

TEST_F(CrashReporterTest, KeepsTheNewestTwenty) {
  ClosedPort closed;
  std::vector<std::string> made;
  for (size_t i = 0; i < kCrashReportsKept + 2; ++i) made.push_back(crashOnce(closedDsn(closed)));
  ASSERT_TRUE(std::is_sorted(made.begin(), made.end())) << "names sort by crash time";

  auto endpoint = crashReporterEndpointFromDsn(closedDsn(closed));
  ASSERT_TRUE(endpoint);
  crashReporterSendPendingReports(folder_.string(), *endpoint);
  std::vector<std::string> newest(made.end() - kCrashReportsKept, made.end());
  EXPECT_EQ(entries(folder_), newest);
}

TEST_F(CrashReporterTest, UnreadableReportIsDroppedOthersSent) {
  ClosedPort closed;
  std::string good = crashOnce(closedDsn(closed));
  fs::path junk = folder_ / ("00000000000000000001-" + std::string(32, 'a') + ".json");
  std::ofstream(junk) << "{\"event_id\":\"cut off";
  fs::path foreign = folder_ / "notes.txt";
  std::ofstream(foreign) << "not ours";
  TestHttpServer server;
  auto endpoint = crashReporterEndpointFromDsn("http://key@127.0.0.1:" + std::to_string(server.port()) + "/1");
  ASSERT_TRUE(endpoint);
  crashReporterSendPendingReports(folder_.string(), *endpoint);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_NE(server.requests()[0].body.find(good.substr(21, 32)), std::string::npos);
  EXPECT_EQ(entries(folder_), std::vector<std::string>{"notes.txt"});
}

TEST_F(CrashReporterTest, UnusableDsnStaysOffAndIsNotLogged) {
  StderrCapture capture(home_.path() / "stderr.txt");
  startInFolder("ftp://secretkey123@127.0.0.1/1");
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  std::string log = capture.text();
  EXPECT_NE(log.find("[CrashReporter] The DSN is not usable"), std::string::npos) << log;
  EXPECT_EQ(log.find("secretkey123"), std::string::npos) << log;
  EXPECT_FALSE(fs::exists(folder_));
}

}  // namespace
