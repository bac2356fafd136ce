// "postToken": posts the page's form text to an endpoint (a token request) and
// answers its _onTokenResponse with either the reply's text or an error text.
// Neither the form text nor the reply ever reaches the log: both carry secrets.
#pragma once

#include "platform/script_message_handler.h"
#include "platform/url_session.h"
#include "platform/web_view.h"

#include <memory>
#include <optional>
#include <string>

class PostTokenHandler : public platform::ScriptMessageHandler,
                         public std::enable_shared_from_this<PostTokenHandler> {
 public:
  // Create with std::make_shared: a request in flight keeps its handler alive.
  PostTokenHandler() = default;

  void didReceiveScriptMessage(const platform::ScriptValue& body) override;

  // Answers the page; callable from any thread. A missing value reaches the page as null.
  // HOLD, the reply's share of the budget, is kept until the page has the answer.
  void callbackWithJSONError(std::optional<std::string> json, std::optional<std::string> error,
                             std::shared_ptr<platform::UrlReplyHold> hold = nullptr);

  // The outcome of a request (its completion, on a worker of the global queue).
  void requestDidComplete(platform::UrlTaskResult result);

  std::weak_ptr<platform::WebView> webView() const { return webView_; }
  void setWebView(std::weak_ptr<platform::WebView> webView) { webView_ = std::move(webView); }

 private:
  std::weak_ptr<platform::WebView> webView_;
};
