// The web view of the window: a WebKitGTK view that shows the page and
// evaluates scripts in it. Handlers hold it as std::weak_ptr<WebView>.
#pragma once

#include "platform/user_content_controller.h"
#include "platform/web_view.h"

#include <functional>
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

// Whether a web view whose page was loaded with BASEURL may show URI: a file
// URL (its query and fragment aside) whose file is at or below the folder of
// the base URL, both with their symbolic links resolved, or the page loaded
// without a base URL, about:blank. Nothing else: no other scheme, host or
// file, no "." or ".." segment, no name of a file that does not exist.
bool isOwnPageURI(const std::string& uri, const std::optional<std::string>& baseURL);

// Shows only the page it was loaded with: navigations of the page and of its
// frames, and new windows, go only where isOwnPageURI allows, and everything
// else is refused before anything is loaded. The user-content controller
// delivers messages only while the view shows such a page.
class GtkWebView : public WebView {
 public:
  explicit GtkWebView(WebViewConfiguration configuration);
  ~GtkWebView() override;
  GtkWebView(const GtkWebView&) = delete;
  GtkWebView& operator=(const GtkWebView&) = delete;

  // Loads the text as the page; without a base URL it has no origin of its own
  // (about:blank), with one its relative references resolve against it, and
  // the files in the base URL's folder are the page's own.
  void loadHTMLString(const std::string& html, const std::optional<std::string>& baseURL);
  void evaluateJavaScript(const std::string& script, JavaScriptCompletion completion = {}) override;

  // Asked before a context menu is shown; false shows none.
  virtual bool menuForEvent() { return true; }

  // Told, on the main thread, when the page's web process has ended (crashed, killed, or over
  // its memory limit), with WebKit's reason; the view then shows nothing until a page is loaded.
  void setWebProcessTerminatedHandler(std::function<void(const std::string& reason)> handler) {
    webProcessTerminated_ = std::move(handler);
  }
  // Told, on the main thread, each time a load has ended, the page's own scripts run.
  void setLoadFinishedHandler(std::function<void()> handler) { loadFinished_ = std::move(handler); }

  GtkWidget* widget() const { return widget_; }
  const WebViewConfiguration& configuration() const { return configuration_; }

 private:
  // The page's own URI now: what it was loaded as, or one of its own files.
  bool showsOwnPage() const;

  WebViewConfiguration configuration_;
  GtkWidget* widget_;
  std::optional<std::string> baseURL_;
  std::function<void(const std::string& reason)> webProcessTerminated_;
  std::function<void()> loadFinished_;
};

}  // namespace platform
