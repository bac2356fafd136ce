/*
 * Hands URLs to the desktop's default handlers through GIO, either waiting for the result or
 * finishing later through a callback, each time with a launch context from the default GDK display
 * when one exists.
 */
#include "platform/workspace.h"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <memory>
#include <utility>

namespace platform {

namespace {

// The display's launch context, so that the opened application comes up on our
// display and may take the focus; none without a display.
GAppLaunchContext* newLaunchContext() {
  GdkDisplay* display = gdk_display_get_default();
  return display ? G_APP_LAUNCH_CONTEXT(gdk_display_get_app_launch_context(display)) : nullptr;
}

void finishOpen(GObject*, GAsyncResult* result, gpointer data) {
  // Takes back ownership of the completion handed over as user data, so it is freed after its one
  // call.
  std::unique_ptr<Workspace::OpenCompletion> completion(static_cast<Workspace::OpenCompletion*>(data));
  GError* error = nullptr;
  std::optional<std::string> message;
  if (!g_app_info_launch_default_for_uri_finish(result, &error)) {
    // A failure that carries no message gets this generic one.
    message = error && error->message ? error->message : "the URL could not be opened";
    g_clear_error(&error);
  }
  (*completion)(std::move(message));
}

}  // namespace

Workspace& Workspace::shared() {
  static Workspace workspace;
  return workspace;
}

bool Workspace::openURL(const Url& url) {
  GAppLaunchContext* context = newLaunchContext();
  gboolean opened = g_app_info_launch_default_for_uri(url.text().c_str(), context, nullptr);
  // g_clear_object also accepts the null context of a process without a display.
  g_clear_object(&context);
  return opened;
}

void Workspace::openURL(const Url& url, OpenCompletion completionHandler) {
  GAppLaunchContext* context = newLaunchContext();
  // GIO carries only a pointer, so the completion moves to the heap here, and finishOpen deletes
  // it.
  g_app_info_launch_default_for_uri_async(url.text().c_str(), context, nullptr, finishOpen,
                                          new OpenCompletion(std::move(completionHandler)));
  g_clear_object(&context);
}

}  // namespace platform
