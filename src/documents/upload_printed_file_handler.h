// "uploadPrintedFile": sends one printed PDF from a queue folder to the
// e-signature service as a GraphQL multipart request and answers the page's
// _onUploadResult with the new envelope's id or an error text.
#pragma once

#include "platform/alert.h"
#include "platform/script_message_handler.h"
#include "platform/url_session.h"
#include "platform/web_view.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>

class UploadPrintedFileHandler : public platform::ScriptMessageHandler,
                                 public std::enable_shared_from_this<UploadPrintedFileHandler> {
 public:
  static constexpr unsigned long long kUploadLimitBytes = 157286400;  // 150 x 1,048,576
  static constexpr int kUploadLimitMegabytes = 150;

  // Create with std::make_shared: an upload in flight keeps its handler alive.
  // ALERT shows the alert of a file above the limit.
  explicit UploadPrintedFileHandler(platform::AlertFunction alert = platform::runModalAlert,
                                    platform::UrlSession& session = platform::UrlSession::shared());

  void didReceiveScriptMessage(const platform::ScriptValue& body) override;

  // Replies to the page; callable from any thread. A missing path is sent as
  // the empty string, a missing id likewise, a missing error as "unknown".
  // HOLD, the service reply's share of the budget, is kept until the page has the answer.
  void callbackPathEnvelopeId(const std::optional<std::string>& path, const std::optional<std::string>& envelopeId,
                              std::shared_ptr<platform::UrlReplyHold> hold = nullptr);
  void callbackPathError(const std::optional<std::string>& path, const std::optional<std::string>& error,
                         std::shared_ptr<platform::UrlReplyHold> hold = nullptr);
  void fireCallback(const nlohmann::json& record, std::shared_ptr<platform::UrlReplyHold> hold = nullptr);

  // The outcome of a request for the file sent as PATH (the request's
  // completion, on a worker of the global queue).
  void requestDidComplete(const std::string& path, platform::UrlTaskResult result);

  std::weak_ptr<platform::WebView> webView() const { return _webView; }
  void setWebView(std::weak_ptr<platform::WebView> webView) { _webView = std::move(webView); }

 private:
  platform::AlertFunction alert_;
  platform::UrlSession& session_;
  std::weak_ptr<platform::WebView> _webView;
};
