#include "bridge/page_call.h"

#include "platform/dispatch.h"

#include <utility>

void EvaluateInPage(std::weak_ptr<platform::WebView> webView, std::string script) {
  platform::mainQueueAsync([webView = std::move(webView), script = std::move(script)] {
    if (auto view = webView.lock()) view->evaluateJavaScript(script);
  });
}
