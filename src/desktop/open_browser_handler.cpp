#include "desktop/open_browser_handler.h"

#include "bridge/page_call.h"
#include "diagnostics/app_log.h"
#include "platform/url.h"
#include "platform/workspace.h"

#include <optional>
#include <string>

namespace {

// Compared with the scheme as written: "INKORA:" is not a deep link.
constexpr char kDeepLinkScheme[] = "inkora";

constexpr char kDeeplinkResultFormat[] =
    "window.inkora&&typeof window.inkora._onDeeplinkResult==='function'&&window.inkora._onDeeplinkResult(%s)";

}  // namespace

void OpenBrowserHandler::didReceiveScriptMessage(const platform::ScriptValue& body) {
  if (!body.isString() || body.text.empty()) return;
  std::optional<platform::Url> url = platform::Url::parse(body.text);
  if (!url) return;

  if (url->scheme() != kDeepLinkScheme) {
    AppLog("[openBrowser] %s", body.text.c_str());
    (void)platform::Workspace::shared().openURL(*url);
    return;
  }

  AppLog("[openBrowser] deeplink: %s", body.text.c_str());
  // The answer goes to the view of this message's arrival, should it still exist then.
  std::weak_ptr<platform::WebView> webView = this->webView();
  platform::Workspace::shared().openURL(*url, [webView](std::optional<std::string> error) {
    if (error) AppLog("[openBrowser] deeplink failed: %s", error->c_str());
    bridge::callPage(webView, bridge::pageExpression(kDeeplinkResultFormat, {error ? "false" : "true"}));
  });
}
