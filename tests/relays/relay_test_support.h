// Shared fixture of the relay tests: both handlers with a recording web view,
// the application log in a temporary folder, and the local HTTP service. Every
// answer is run in a JavaScript engine against a stand-in window.inkora that
// records what its callbacks received.
#pragma once

#include "support/app_log_capture.h"

#include "relays/http_get_handler.h"
#include "relays/post_token_handler.h"
#include "support/recording_web_view.h"
#include "support/test_http_server.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <string>

class RelayTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Posts a string body; the json forms post their JSON text.
  void postGet(const std::string& body);
  void postGet(const char* body) { postGet(std::string(body)); }
  void postGet(const nlohmann::json& message) { postGet(message.dump()); }
  void postToken(const std::string& body);
  void postToken(const char* body) { postToken(std::string(body)); }
  void postToken(const nlohmann::json& message) { postToken(message.dump()); }
  void postGetValue(const platform::ScriptValue& body) { getHandler_->didReceiveScriptMessage(body); }
  void postTokenValue(const platform::ScriptValue& body) { tokenHandler_->didReceiveScriptMessage(body); }

  // Runs main-queue tasks until COUNT answers have been evaluated (bounded).
  bool waitForAnswers(size_t count, std::chrono::seconds limit = std::chrono::seconds(30));
  // Runs the main queue for a while, so that late answers would show.
  void settle();
  // What answer I delivered to the page, as the page's callback received it:
  // ["get", id, response, error] or ["token", response, error], each value a
  // string or null (anything else shows as {"not a string": its type}).
  nlohmann::json answer(size_t i);
  // Application-log text written since the test began.
  std::string logSinceStart();

  std::shared_ptr<RecordingWebView> view_;
  std::shared_ptr<HttpGetHandler> getHandler_;
  std::shared_ptr<PostTokenHandler> tokenHandler_;
  std::unique_ptr<TestHttpServer> server_;
  AppLogCapture log_;
};

// The page's arguments when SCRIPT runs against the stand-in page (see answer());
// null when the script called nothing, a failure when it threw or called twice.
nlohmann::json RunAnswerInPage(const std::string& script);

// A reply of the local HTTP service.
TestHttpReply Reply(int status, std::string body, std::vector<std::pair<std::string, std::string>> headers = {});
