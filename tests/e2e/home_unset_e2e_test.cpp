// With HOME unset, the printer service and the desktop side still agree on the
// output folders: "InkoraPrint" in the working folder. A job printed over a raw
// socket lands there, the folder watcher tells the page of it, and the page's
// upload of that path is accepted and sent.
#include "core/output_folders.h"
#include "documents/start_file_watcher_handler.h"
#include "documents/upload_printed_file_handler.h"
#include "support/child_process.h"
#include "support/main_queue.h"
#include "support/page_runner.h"
#include "support/pdf_fixtures.h"
#include "support/port_lock.h"
#include "support/print_client.h"
#include "support/recording_web_view.h"
#include "support/test_http_server.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>

namespace fs = std::filesystem;

namespace {

// Sets the variable to the value, or unsets it, until the object goes.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const char* value) : name_(name) {
    if (const char* old = getenv(name)) saved_ = old;
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~ScopedVariable() {
    if (saved_)
      setenv(name_, saved_->c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

TEST(HomeUnsetE2E, PrinterWatcherAndUploadAgreeOnTheFolders) {
  PortLock ports;
  TempDir dir;
  const fs::path work = dir.path() / "work";
  fs::create_directories(work);
  fs::create_directories(dir.path() / "config");
  const fs::path log = dir.path() / "service.log";
  // Its own XDG_CONFIG_HOME, so that the service's state file stays in the test's folder.
  ChildProcess service(INKORA_PRINTER_SERVICE_EXE,
                       {{"HOME", std::nullopt},
                        {"INKORA_OUTPUT_DIR", std::nullopt},
                        {"XDG_CONFIG_HOME", (dir.path() / "config").string()},
                        {"INKORA_LOG_FILE", log.string()},
                        {"INKORA_LOG_LEVEL", "info"}},
                       work);
  ASSERT_TRUE(WaitForPrinter()) << ReadTextFile(log);
  ASSERT_TRUE(WaitFor([&] { return ReadTextFile(log).find("Starting system.") != std::string::npos; }, 10000))
      << ReadTextFile(log);

  // The desktop side in this process, with the same environment and working folder.
  ScopedVariable home("HOME", nullptr);
  ScopedVariable output("INKORA_OUTPUT_DIR", nullptr);
  const fs::path previous = fs::current_path();
  fs::current_path(work);
  ASSERT_EQ(core::OutputBaseDirectory(), "InkoraPrint");

  auto view = std::make_shared<RecordingWebView>();
  {
    StartFileWatcherHandler watcher;
    watcher.setWebView(view);
    watcher.didReceiveScriptMessage(platform::ScriptValue{});

    const std::string document = SmallPdf("printed with HOME unset");
    ASSERT_TRUE(RawPrint(9101, document)) << ReadTextFile(log);
    ASSERT_TRUE(PumpMainQueueUntil([&] { return !view->scripts.empty(); }, std::chrono::seconds(20))) << ReadTextFile(log);

    PageRunner page("var got = []; var window = {inkora: {_onNewPrintedFile: function (p, l) { got.push(p, l); }}};");
    ASSERT_TRUE(page.run(view->scripts[0])) << view->scripts[0];
    const std::string path = page.text("got[0]");
    EXPECT_EQ(page.text("got[1]"), "request_signature");
    EXPECT_EQ(fs::path(path).parent_path(), fs::path("InkoraPrint/request-signature")) << path;
    // The very file that the printer wrote, where it put it.
    ASSERT_TRUE(fs::exists(work / path)) << path;
    EXPECT_EQ(ReadTextFile(work / path), document);
    EXPECT_EQ(fs::canonical(work / path).parent_path(), fs::canonical(work / "InkoraPrint/request-signature"));

    TestHttpServer server;
    server.setDefaultReply({200, "OK", {}, R"({"data":{"alphaCreateEnvelope":{"id":"ENV-HOME"}}})", {}, false});
    auto upload = std::make_shared<UploadPrintedFileHandler>([](const std::string&, const std::string&) {});
    upload->setWebView(view);
    nlohmann::json message = {{"path", path},
                              {"token", "t"},
                              {"endpoint", server.url("/graphql")},
                              {"envelopeName", "n"},
                              {"envelopeFlowType", "request_signature"}};
    upload->didReceiveScriptMessage(platform::ScriptValue{platform::ScriptValue::Kind::String, message.dump()});
    ASSERT_TRUE(PumpMainQueueUntil([&] { return view->scripts.size() >= 2; }, std::chrono::seconds(20)));

    PageRunner uploadPage("var got; var window = {inkora: {_onUploadResult: function (s) { got = s; }}};");
    ASSERT_TRUE(uploadPage.run(view->scripts[1])) << view->scripts[1];
    EXPECT_EQ(nlohmann::json::parse(uploadPage.text("got")),
              (nlohmann::json{{"path", path}, {"envelopeId", "ENV-HOME"}}));
    ASSERT_EQ(server.requestCount(), 1u);
    EXPECT_NE(server.requests()[0].body.find("\r\n\r\n" + document + "\r\n--Boundary-"), std::string::npos);
  }
  fs::current_path(previous);
}

}  // namespace
