// Shared fixture of the upload tests: a temporary output base folder with both
// queue folders, a recording web view, a recorded alert, the application log in
// a temporary folder, and the local HTTP service.
#pragma once

#include "support/app_log_capture.h"

#include "documents/upload_printed_file_handler.h"
#include "support/recording_web_view.h"
#include "support/test_files.h"
#include "support/test_http_server.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

struct RecordedAlert {
  std::string messageText;
  std::string informativeText;
};

class UploadTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Posts BODY as a string message.
  void post(const std::string& body);
  void post(const char* body) { post(std::string(body)); }
  void post(const nlohmann::json& message) { post(message.dump()); }
  // The five members, with the file in the sign-myself folder and the test service's endpoint.
  nlohmann::json message(const std::string& path, const std::string& endpoint = {});
  std::string queueFile(const std::string& name, const std::string& content,
                        const char* queue = "sign-myself");

  // Runs main-queue tasks until COUNT replies have reached the page (bounded).
  bool waitForReplies(size_t count);
  // The record that reply I carried, as the page's function received and parsed it.
  nlohmann::json reply(size_t i);
  // Application-log text written since the test began.
  std::string logSinceStart();

  TempDir dir_;
  std::filesystem::path base_;
  std::filesystem::path home_;
  std::vector<std::string> events_;
  std::shared_ptr<RecordingWebView> view_;
  std::vector<RecordedAlert> alerts_;
  std::shared_ptr<UploadPrintedFileHandler> handler_;
  std::unique_ptr<TestHttpServer> server_;
  AppLogCapture log_;
};

// The argument that the page's _onUploadResult received when SCRIPT ran in a
// JavaScript engine, and that argument parsed by the page (JSON.parse).
struct PageCall {
  bool called = false;
  std::string argument;
  nlohmann::json parsedByPage;
};
PageCall RunInPage(const std::string& script);
