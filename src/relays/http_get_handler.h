// "httpGet": fetches a URL for the page and answers its _onHttpGetResponse
// with the request's id and either the reply's text or an error text.
#pragma once

#include "platform/script_message_handler.h"
#include "platform/url_session.h"
#include "platform/web_view.h"

#include <memory>
#include <optional>
#include <string>

class HttpGetHandler : public platform::ScriptMessageHandler,
                       public std::enable_shared_from_this<HttpGetHandler> {
 public:
  // Create with std::make_shared: a request in flight keeps its handler alive.
  HttpGetHandler() = default;

  void didReceiveScriptMessage(const platform::ScriptValue& body) override;

  // Answers the page; callable from any thread. A missing value reaches the page as null.
  // HOLD, the reply's share of the budget, is kept until the page has the answer.
  void callbackIdResponseError(const std::string& id, const std::optional<std::string>& response,
                               const std::optional<std::string>& error,
                               std::shared_ptr<platform::UrlReplyHold> hold = nullptr);

  // The outcome of the request for ID, sent to URL as the page gave it (the
  // request's completion, on a worker of the global queue).
  void requestDidComplete(const std::string& id, const std::string& url, platform::UrlTaskResult result);

  std::weak_ptr<platform::WebView> webView() const { return webView_; }
  void setWebView(std::weak_ptr<platform::WebView> webView) { webView_ = std::move(webView); }

 private:
  std::weak_ptr<platform::WebView> webView_;
};
