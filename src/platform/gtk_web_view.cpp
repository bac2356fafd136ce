#include "platform/gtk_web_view.h"

#include <webkit2/webkit2.h>

#include <cstdlib>
#include <memory>

namespace platform {

namespace {

// The local path that a file URL names, percent escapes decoded; nullopt for
// any other URL and for one with a host or a "." or ".." segment.
std::optional<std::string> localPath(const std::string& uri) {
  std::string plain = uri.substr(0, uri.find_first_of("?#"));
  gchar* host = nullptr;
  // Refuses other schemes and escaped separators or NUL bytes.
  gchar* path = g_filename_from_uri(plain.c_str(), &host, nullptr);
  std::optional<std::string> result;
  if (path && (!host || g_strcmp0(host, "localhost") == 0)) result = path;
  g_free(path);
  g_free(host);
  if (!result) return std::nullopt;
  for (size_t at = 0; at <= result->size();) {
    size_t end = result->find('/', at);
    if (end == std::string::npos) end = result->size();
    std::string_view segment(result->data() + at, end - at);
    if (segment == "." || segment == "..") return std::nullopt;
    at = end + 1;
  }
  return result;
}

// The path with every link, "." and ".." resolved; nullopt when it leads to
// nothing that exists.
std::optional<std::string> resolvedPath(const std::string& path) {
  char* real = realpath(path.c_str(), nullptr);
  if (!real) return std::nullopt;
  std::string result = real;
  free(real);
  return result;
}

// The whole of a GLib error: its domain, its code and its message.
std::string errorDescription(const GError* error) {
  if (!error) return "the script's result could not be returned";
  gchar* text = g_strdup_printf("%s error %d: %s", g_quark_to_string(error->domain), error->code,
                                error->message ? error->message : "");
  std::string out = text;
  g_free(text);
  return out;
}

const char* terminationReason(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED: return "it crashed or was killed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT: return "it went over its memory limit";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API: return "it was ended by the application";
  }
  return "for an unknown reason";
}

}  // namespace

bool isOwnPageURI(const std::string& uri, const std::optional<std::string>& baseURL) {
  if (uri == "about:blank") return true;
  if (!baseURL) return false;
  std::optional<std::string> base = localPath(*baseURL);
  std::optional<std::string> path = localPath(uri);
  if (!base || !path) return false;
  // The folder against which relative references resolve: the base URL up to
  // its last "/" ("ui/" of both "ui/" and "ui/index.html").
  size_t slash = base->rfind('/');
  if (slash == std::string::npos) return false;
  base->erase(slash + 1);
  // Compared as the files they are, not as text: a link in the folder that
  // leads out of it is not the page's own, and neither is a name of nothing.
  std::optional<std::string> folder = resolvedPath(*base);
  std::optional<std::string> file = resolvedPath(*path);
  if (!folder || !file) return false;
  if (*file == *folder) return path->back() == '/';  // the folder itself, named as a folder
  if (folder->back() != '/') *folder += '/';
  return file->compare(0, folder->size(), *folder) == 0;
}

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
  g_signal_connect(widget_, "decide-policy",
                   G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                  gpointer data) -> gboolean {
                     // Responses to navigations already allowed take WebKit's own course.
                     if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
                     // Main frame, frames and new windows alike.
                     WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
                         WEBKIT_NAVIGATION_POLICY_DECISION(decision));
                     const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
                     if (uri && isOwnPageURI(uri, static_cast<GtkWebView*>(data)->baseURL_))
                       webkit_policy_decision_use(decision);
                     else
                       webkit_policy_decision_ignore(decision);
                     return TRUE;
                   }),
                   this);
  g_signal_connect(widget_, "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
                     auto* view = static_cast<GtkWebView*>(data);
                     if (view->webProcessTerminated_) view->webProcessTerminated_(terminationReason(reason));
                   }),
                   this);
  g_signal_connect(widget_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                     auto* view = static_cast<GtkWebView*>(data);
                     if (event == WEBKIT_LOAD_FINISHED && view->loadFinished_) view->loadFinished_();
                   }),
                   this);
  // Messages carry no sender; every frame can hold only our own files, so
  // the page that the view shows when a message arrives stands for its sender.
  configuration_.userContentController->setSenderCheck([this] { return showsOwnPage(); });
}

GtkWebView::~GtkWebView() {
  configuration_.userContentController->setSenderCheck(nullptr);
  g_signal_handlers_disconnect_by_data(widget_, this);
  g_object_unref(widget_);
}

void GtkWebView::loadHTMLString(const std::string& html, const std::optional<std::string>& baseURL) {
  baseURL_ = baseURL;
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(widget_), html.c_str(), baseURL ? baseURL->c_str() : nullptr);
}

bool GtkWebView::showsOwnPage() const {
  const char* uri = webkit_web_view_get_uri(WEBKIT_WEB_VIEW(widget_));
  return uri && isOwnPageURI(uri, baseURL_);
}

void GtkWebView::evaluateJavaScript(const std::string& script, JavaScriptCompletion completion) {
  GAsyncReadyCallback done = nullptr;
  JavaScriptCompletion* held = nullptr;
  if (completion) {
    // Runs on the main thread once the page has run the script; the task keeps
    // the widget alive until then, so it never needs this object.
    held = new JavaScriptCompletion(std::move(completion));
    done = +[](GObject* view, GAsyncResult* result, gpointer data) {
      std::unique_ptr<JavaScriptCompletion> owned(static_cast<JavaScriptCompletion*>(data));
      GError* error = nullptr;
      JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
      JavaScriptResult outcome;
      if (value) {
        char* text = jsc_value_to_string(value);
        outcome.value = text ? text : "";
        g_free(text);
        g_object_unref(value);
      } else {
        outcome.error = errorDescription(error);
      }
      if (error) g_error_free(error);
      (*owned)(outcome);
    };
  }
  webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(widget_), script.data(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, done, held);
}

}  // namespace platform
