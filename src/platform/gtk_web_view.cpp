#include "platform/gtk_web_view.h"

#include <webkit2/webkit2.h>

namespace platform {

GtkWebView::GtkWebView(WebViewConfiguration configuration) : configuration_(std::move(configuration)) {
  if (!configuration_.userContentController)
    configuration_.userContentController = std::make_shared<UserContentController>();
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_allow_file_access_from_file_urls(settings, configuration_.allowFileAccessFromFileURLs);
  widget_ = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "settings", settings, "user-content-manager",
                                    configuration_.userContentController->manager(), nullptr));
  g_object_unref(settings);
  g_object_ref_sink(widget_);
  g_signal_connect(widget_, "context-menu",
                   G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                                  gpointer data) -> gboolean {
                     // TRUE: handled here, so WebKit shows nothing.
                     return static_cast<GtkWebView*>(data)->menuForEvent() ? FALSE : TRUE;
                   }),
                   this);
}

GtkWebView::~GtkWebView() {
  g_signal_handlers_disconnect_by_data(widget_, this);
  g_object_unref(widget_);
}

void GtkWebView::loadHTMLString(const std::string& html, const std::optional<std::string>& baseURL) {
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(widget_), html.c_str(), baseURL ? baseURL->c_str() : nullptr);
}

void GtkWebView::evaluateJavaScript(const std::string& script) {
  webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(widget_), script.data(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

}  // namespace platform
