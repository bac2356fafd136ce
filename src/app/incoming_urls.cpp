/*
 * Passes each opened URL whose scheme is inkoraprinter to the page's handleCallback, escaped for a
 * single-quoted literal.
 */
#include "app/incoming_urls.h"

#include "bridge/page_call.h"
#include "bridge/page_text.h"
#include "platform/url.h"

#include <optional>

void handOverIncomingURLs(platform::WebView* webView, const std::vector<std::string>& urls) {
  if (!webView) return;
  for (const std::string& text : urls) {
    std::optional<platform::Url> url = platform::Url::parse(text);
    // The parsed URL's text, not the raw argument, is what the page receives.
    if (!url || url->scheme() != "inkoraprinter") continue;
    webView->evaluateJavaScript(bridge::pageExpression("window.inkora && window.inkora.handleCallback('%s')",
                                                       {bridge::escapeBackslashesAndSingleQuotes(url->text())}));
  }
}
