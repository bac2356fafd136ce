// The real application under Xvfb relays the page's requests: a script of the
// test's own, loaded after the page's, fetches a URL and posts forms to a
// token endpoint of the local HTTP test service through the page's bridge
// ("httpGet" and "postToken"), as the page's sign-in does, and logs what came
// back (of a token reply only its size and names). An answer whose page
// callback is missing shows the web view's evaluation error in the log.
#include "support/app_session.h"
#include "support/page_driver.h"
#include "support/port_lock.h"
#include "support/test_http_server.h"
#include "support/x_window.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The test's own script: one request after the other through the page's
// bridge, each answer logged as [text, isError].
std::string driverScript(const std::string& getUrl, const std::string& tokenUrl) {
  return "(function () {\n"
         "  var getUrl = " + nlohmann::json(getUrl).dump() + ";\n"
         "  var tokenUrl = " + nlohmann::json(tokenUrl).dump() + ";\n"
         R"JS(
  var bridge = window.InkoraPage.bridge;
  function log(text) { window.webkit.messageHandlers.log.postMessage(String(text)); }
  function shown(what, text, isError) { log('e2e shown ' + what + ': ' + JSON.stringify([text, isError])); }
  // A token reply holds tokens: told by its size and member names only.
  function tokenReply(text) {
    var size = 'Token reply received: ' + String(text).length + ' characters';
    var fields = [];
    try {
      var parsed = JSON.parse(text);
      if (parsed && typeof parsed === 'object' && !Array.isArray(parsed)) fields = Object.keys(parsed);
    } catch (e) { /* not JSON: the size says enough */ }
    return size + (fields.length ? ' (' + fields.join(', ') + ')' : '');
  }
  function postToken(body, next) {
    var sent = bridge.postToken(tokenUrl, body, function (text, error) {
      if (error !== null) next(error, true); else next(tokenReply(text), false);
    });
    if (!sent) log('e2e token request not sent');
  }

  bridge.httpGet(getUrl, function (text, error) {
    if (error !== null) shown('get', error, true); else shown('get', text, false);
    postToken('grant_type=authorization_code&code=e2e-CODE-SECRET&redirect_uri=inkoraprinter%3A%2F%2Fdone',
      function (text, isError) {
        shown('token', text, isError);
        postToken('grant_type=refresh_token&refresh_token=e2e-REFRESH-SECRET', function (text, isError) {
          shown('token failure', text, isError);
          // An answer that the page cannot take: its evaluation throws.
          window.inkora._onTokenResponse = undefined;
          bridge.postToken(tokenUrl, 'x=1', function () {});
          log('e2e done');
        });
      });
  });
})();
)JS";
}

TEST(RelaysE2E, ThePageFetchesAndPostsThroughTheRelaysAndGetsTheResultsExactly) {
  PortLock ports;  // the application starts the printer service
  TestHttpServer service;
  const std::string getReply = "{\"greeting\":\"gr\xC3\xBC\xC3\x9F dich \\\"du\\\"\",\"path\":\"a/b\",\"e\":\"\xF0\x9F\x98\x80\"}";
  const std::string tokenReply = R"({"access_token":"e2e-ACCESS-SECRET","token_type":"Bearer","expires_in":3600})";
  const std::string refusal = R"({"error":"invalid_grant"})";
  service.enqueue({200, "OK", {{"Content-Type", "application/json"}}, getReply, 0ms, false});
  service.enqueue({200, "OK", {{"Content-Type", "application/json"}}, tokenReply, 0ms, false});
  service.enqueue({400, "Bad Request", {{"Content-Type", "application/json"}}, refusal, 0ms, false});
  service.enqueue({200, "OK", {}, R"({"access_token":"e2e-LATE-SECRET"})", 0ms, false});

  AppSession app;
  app.useOwnBundle();
  AddPageScript(app, "e2e-relays.js", driverScript(service.url("/api/hello?x=1"), service.url("/oauth/token")));
  app.start();
  ASSERT_TRUE(app.waitForLog("[JS] Page ready")) << app.diagnostics();
  ASSERT_TRUE(app.waitForLog("[JS] e2e done", 30s)) << app.diagnostics();
  ASSERT_TRUE(app.waitForLog("[PostTokenHandler] JS callback error: ", 10s)) << app.diagnostics();

  // What the page's bridge handed over, as the driver logged it.
  const std::string log = app.logText();
  auto shownAs = [&](const std::string& what) -> nlohmann::json {
    std::smatch match;
    if (!std::regex_search(log, match, std::regex("\\[JS\\] e2e shown " + what + ": ([^\\n]+)"))) return nullptr;
    return nlohmann::json::parse(match[1].str(), nullptr, false);
  };
  EXPECT_EQ(shownAs("get"), nlohmann::json::array({getReply, false})) << log;
  EXPECT_EQ(shownAs("token"),
            nlohmann::json::array(
                {"Token reply received: " + std::to_string(tokenReply.size()) + " characters (access_token, token_type, "
                 "expires_in)",
                 false}))
      << log;
  EXPECT_EQ(shownAs("token failure"), nlohmann::json::array({"HTTP 400: " + refusal, true})) << log;

  // What the service received.
  auto requests = service.requests();
  ASSERT_EQ(requests.size(), 4u) << app.diagnostics();
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/api/hello?x=1");
  EXPECT_EQ(requests[0].header("Accept"), "application/json");
  for (size_t i = 1; i < 4; ++i) {
    EXPECT_EQ(requests[i].method, "POST");
    EXPECT_EQ(requests[i].target, "/oauth/token");
    EXPECT_EQ(requests[i].header("Content-Type"), "application/x-www-form-urlencoded");
  }
  EXPECT_EQ(requests[1].body,
            "grant_type=authorization_code&code=e2e-CODE-SECRET&redirect_uri=inkoraprinter%3A%2F%2Fdone");
  EXPECT_EQ(requests[2].body, "grant_type=refresh_token&refresh_token=e2e-REFRESH-SECRET");

  // The native side's lines, and no secret in either log.
  EXPECT_NE(log.find("[httpGet] GET " + service.url("/api/hello?x=1") + "\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[httpGet] 200 " + service.url("/api/hello?x=1") + "\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[PostTokenHandler] Response 200: " + std::to_string(tokenReply.size()) + " bytes\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[PostTokenHandler] Response 400: " + std::to_string(refusal.size()) + " bytes\n"),
            std::string::npos)
      << log;
  std::smatch error;
  ASSERT_TRUE(std::regex_search(log, error, std::regex(R"(\[PostTokenHandler\] JS callback error: ([^\n]+))")));
  // The engine quotes the failed expression; the reply in it is withheld.
  EXPECT_NE(error[1].str().find("TypeError"), std::string::npos) << error[1];
  EXPECT_NE(error[1].str().find("_onTokenResponse(<withheld>, null)"), std::string::npos) << error[1];
  for (const char* secret : {"e2e-CODE-SECRET", "e2e-REFRESH-SECRET", "e2e-ACCESS-SECRET", "e2e-LATE-SECRET"}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    EXPECT_EQ(app.stderrText().find(secret), std::string::npos) << secret;
  }

  // A picture of the window with the results, for people to look at.
  EXPECT_EQ(Screenshot(app, "relays-window.png", 383, 305, 514, 414), 0);
}

}  // namespace
