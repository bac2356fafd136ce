#include "relays/post_token_handler.h"

#include "bridge/message_body.h"
#include "bridge/page_call.h"
#include "bridge/page_text.h"
#include "bridge/reply_limits.h"
#include "core/utf8.h"
#include "diagnostics/app_log.h"
#include "platform/dispatch.h"
#include "platform/url.h"

#include <string>
#include <utility>

namespace {

constexpr const char* kAnswerFormat = "window.inkora && window.inkora._onTokenResponse(%s, %s)";
// Stands for a reply whose bytes are not UTF-8 text.
constexpr const char* kNotUtf8Reply = "{}";

// The text with every occurrence of the literal replaced by a mark; "null" carries nothing.
std::string withheld(std::string text, const std::string& literal) {
  if (literal == "null") return text;
  static const std::string kMark = "<withheld>";
  for (size_t at = text.find(literal); at != std::string::npos; at = text.find(literal, at + kMark.size()))
    text.replace(at, literal.size(), kMark);
  return text;
}

}  // namespace

void PostTokenHandler::didReceiveScriptMessage(const platform::ScriptValue& body) {
  std::optional<nlohmann::json> message = bridge::readJsonTextBody(body);
  if (!message) {
    callbackWithJSONError(std::nullopt, "Invalid message body");
    return;
  }
  const std::optional<std::string> endpoint = bridge::stringMember(*message, "endpoint");
  std::optional<std::string> form = bridge::stringMember(*message, "body");
  if (!endpoint || !form) {
    callbackWithJSONError(std::nullopt, "Missing endpoint or body");
    return;
  }

  std::optional<platform::Url> url = platform::Url::parse(*endpoint);
  if (!url) {
    callbackWithJSONError(std::nullopt, "Invalid URL");
    return;
  }

  // The session's own idle timeout (60 s) stands; the form text goes as the page encoded it.
  platform::UrlRequest request(*url);
  request.method = "POST";
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  request.body = std::move(*form);
  bridge::limitReplyForPage(request);

  AppLog("[PostTokenHandler] POST %s", endpoint->c_str());
  platform::UrlSession::shared().dataTask(std::move(request), [self = shared_from_this()](platform::UrlTaskResult r) {
    // As the GET relay: a large answer is built where it holds up no other request's answer.
    platform::globalQueueAsync([self, r = std::move(r)]() mutable { self->requestDidComplete(std::move(r)); });
  });
}

void PostTokenHandler::requestDidComplete(platform::UrlTaskResult result) {
  if (result.error) {
    AppLog("[PostTokenHandler] Network error: %s", result.error->description.c_str());
    callbackWithJSONError(std::nullopt, result.error->description);
    return;
  }
  if (!result.response || !result.response->isHttp) {
    callbackWithJSONError(std::nullopt, "Invalid URL");
    return;
  }
  const size_t length = result.data.size();
  std::string text = core::isValidUtf8(result.data) ? std::move(result.data) : std::string(kNotUtf8Reply);
  const long status = result.response->statusCode;
  // The reply carries tokens: only its length is logged.
  AppLog("[PostTokenHandler] Response %ld: %lu bytes", status, static_cast<unsigned long>(length));
  if (status < 200 || status > 299) {
    callbackWithJSONError(std::nullopt, "HTTP " + std::to_string(status) + ": " + text, std::move(result.replyHold));
    return;
  }
  callbackWithJSONError(std::move(text), std::nullopt, std::move(result.replyHold));
}

void PostTokenHandler::callbackWithJSONError(std::optional<std::string> json, std::optional<std::string> error,
                                             std::shared_ptr<platform::UrlReplyHold> hold) {
  std::string expression = bridge::pageExpressionOfLiterals(kAnswerFormat, {json, error});
  // The texts stay (moved, not copied) only to be withheld from an error's description.
  auto texts = std::make_shared<std::pair<std::optional<std::string>, std::optional<std::string>>>(std::move(json),
                                                                                                   std::move(error));
  bridge::callPage(webView_, std::move(expression),
                   [self = shared_from_this(), texts, hold = std::move(hold)](const platform::JavaScriptResult& r) {
                     if (!r.error) return;
                     // The engine quotes the failed expression, and with it the reply's tokens.
                     std::string description = withheld(*r.error, bridge::jsonStringLiteral(texts->first));
                     description = withheld(description, bridge::jsonStringLiteral(texts->second));
                     AppLog("[PostTokenHandler] JS callback error: %s", description.c_str());
                   });
}
