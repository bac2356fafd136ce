/*
 * Relays the page's "httpGet" message: the id and url read from its JSON body become a GET asking
 * for application/json, with a 10 s idle timeout and the page's reply limit. The session's
 * completion hops to the global queue, where requestDidComplete turns the result into either the
 * reply's text or an error text for callbackIdResponseError. Each step captures shared_from_this,
 * so the handler outlives the request until the page's callback returns.
 */
#include "relays/http_get_handler.h"

#include "bridge/message_body.h"
#include "bridge/page_call.h"
#include "bridge/reply_limits.h"
#include "core/utf8.h"
#include "diagnostics/app_log.h"
#include "platform/dispatch.h"
#include "platform/url.h"

#include <chrono>
#include <string>
#include <utility>

namespace {

// The three slots take the id, the response and the error as literals, and a missing value becomes
// null; the guard makes the call do nothing on a page without window.inkora.
constexpr const char* kAnswerFormat = "window.inkora && window.inkora._onHttpGetResponse(%s, %s, %s)";
// The request fails once it has gone this long without a byte.
constexpr std::chrono::seconds kIdleTimeout{10};

}  // namespace

void HttpGetHandler::didReceiveScriptMessage(const platform::ScriptValue& body) {
  std::optional<nlohmann::json> message = bridge::readJsonTextBody(body);
  if (!message) return;
  const std::optional<std::string> id = bridge::stringMember(*message, "id");
  const std::optional<std::string> urlText = bridge::stringMember(*message, "url");
  // A message lacking either member is only logged: the page gets no answer, since there may be no
  // id to answer to.
  if (!id || !urlText) {
    AppLog("[httpGet] Invalid message -- missing id or url");
    return;
  }

  std::optional<platform::Url> url = platform::Url::parse(*urlText);
  if (!url) {
    callbackIdResponseError(*id, std::nullopt, "Invalid URL");
    return;
  }

  platform::UrlRequest request(*url);
  request.method = "GET";
  request.headers = {{"Accept", "application/json"}};
  request.idleTimeout = kIdleTimeout;
  bridge::limitReplyForPage(request);

  AppLog("[httpGet] GET %s", urlText->c_str());
  platform::UrlSession::shared().dataTask(
      std::move(request), [self = shared_from_this(), id = *id, url = *urlText](platform::UrlTaskResult result) {
        // A large answer takes a while to build: off the session's completion thread, it holds up
        // no other request's answer.
        platform::globalQueueAsync([self, id, url, result = std::move(result)]() mutable {
          self->requestDidComplete(id, url, std::move(result));
        });
      });
}

void HttpGetHandler::requestDidComplete(const std::string& id, const std::string& url,
                                        platform::UrlTaskResult result) {
  // Checked in order: a transport error passes its description; a reply that is not HTTP gives
  // "Invalid URL"; then the status.
  if (result.error) {
    AppLog("[httpGet] Error: %s", result.error->description.c_str());
    callbackIdResponseError(id, std::nullopt, result.error->description);
    return;
  }
  if (!result.response || !result.response->isHttp) {
    callbackIdResponseError(id, std::nullopt, "Invalid URL");
    return;
  }
  // UTF-8 whatever the reply declares; other bytes give the empty text.
  std::string text = core::isValidUtf8(result.data) ? std::move(result.data) : std::string();
  const long status = result.response->statusCode;
  AppLog("[httpGet] %ld %s", status, url.c_str());
  // A status outside 200 to 299 drops the body, so a 404 reaches the page as response null and
  // error "HTTP 404".
  if (status < 200 || status > 299) {
    callbackIdResponseError(id, std::nullopt, "HTTP " + std::to_string(status));
    return;
  }
  // The reply's hold goes along, so its share of the budget stays taken until the page has run the
  // answer.
  callbackIdResponseError(id, std::move(text), std::nullopt, std::move(result.replyHold));
}

void HttpGetHandler::callbackIdResponseError(const std::string& id, const std::optional<std::string>& response,
                                             const std::optional<std::string>& error,
                                             std::shared_ptr<platform::UrlReplyHold> hold) {
  std::string expression = bridge::pageExpressionOfLiterals(kAnswerFormat, {id, response, error});
  bridge::callPage(webView_, std::move(expression),
                   [self = shared_from_this(), hold = std::move(hold)](const platform::JavaScriptResult& r) {
                     if (r.error) AppLog("[httpGet] JS callback error: %s", r.error->c_str());
                   });
}
