// "openBrowser": opens the page's URL with the application that the desktop
// assigns to its scheme. For "inkora" deep links alone the page learns, through
// _onDeeplinkResult, whether the link could be opened.
#pragma once

#include "platform/script_message_handler.h"
#include "platform/web_view.h"

#include <memory>
#include <utility>

class OpenBrowserHandler : public platform::ScriptMessageHandler {
 public:
  // Main thread only, like every message.
  void didReceiveScriptMessage(const platform::ScriptValue& body) override;

  std::weak_ptr<platform::WebView> webView() const { return _webView; }
  void setWebView(std::weak_ptr<platform::WebView> webView) { _webView = std::move(webView); }

 private:
  std::weak_ptr<platform::WebView> _webView;
};
