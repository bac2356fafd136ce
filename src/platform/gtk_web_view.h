// The web view of the window: a WebKitGTK view that shows the page and
// evaluates scripts in it. Handlers hold it as std::weak_ptr<WebView>.
#pragma once

#include "platform/user_content_controller.h"
#include "platform/web_view.h"

#include <memory>
#include <optional>
#include <string>

typedef struct _GtkWidget GtkWidget;

namespace platform {

struct WebViewConfiguration {
  // Pages loaded from file URLs may read other file URLs.
  bool allowFileAccessFromFileURLs = false;
  std::shared_ptr<UserContentController> userContentController;
};

class GtkWebView : public WebView {
 public:
  explicit GtkWebView(WebViewConfiguration configuration);
  ~GtkWebView() override;
  GtkWebView(const GtkWebView&) = delete;
  GtkWebView& operator=(const GtkWebView&) = delete;

  // Loads the text as the page; without a base URL it has no origin of its own
  // (about:blank), with one its relative references resolve against it.
  void loadHTMLString(const std::string& html, const std::optional<std::string>& baseURL);
  void evaluateJavaScript(const std::string& script) override;

  // Asked before a context menu is shown; false shows none.
  virtual bool menuForEvent() { return true; }

  GtkWidget* widget() const { return widget_; }
  const WebViewConfiguration& configuration() const { return configuration_; }

 private:
  WebViewConfiguration configuration_;
  GtkWidget* widget_;
};

}  // namespace platform
