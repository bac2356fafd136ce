/*
 * Drives the process through one GtkApplication with a single shared Application instance. The
 * first command-line signal launches and holds the app, and later ones are routed to the delegate
 * as URL opens or reopens. The quit action, the signal watchers, a closed session bus and the
 * session manager all go through terminate(). terminate() ends open alerts and quits, and GTK's
 * shutdown signal then reaches applicationWillTerminate. startupId_ exists only while a command
 * line is handled, so presentationTime can use that start's timestamp.
 */
#include "platform/application.h"

#include "platform/alert.h"
#include "platform/window.h"

#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif
#include <glib-unix.h>
#include <signal.h>

#include <cctype>

namespace platform {

Application& Application::shared() {
  static Application* application = new Application;  // lives as long as the process
  return *application;
}

// The last "_TIME" is used. For "abc_TIME4567" parsing starts at the first digit after the marker
// and yields 4567. Missing digits or a value above UINT32_MAX give 0, which presentationTime
// treats as no time.
std::uint32_t startupIdTime(const std::string& startupId) {
  size_t at = startupId.rfind("_TIME");
  if (at == std::string::npos) return 0;
  std::uint64_t time = 0;
  size_t i = at + 5, digits = 0;
  for (; i < startupId.size() && std::isdigit(static_cast<unsigned char>(startupId[i])); ++i, ++digits) {
    time = time * 10 + static_cast<unsigned>(startupId[i] - '0');
    if (time > UINT32_MAX) return 0;
  }
  return digits > 0 ? static_cast<std::uint32_t>(time) : 0;
}

// "C:\\x" is skipped (colon at index 1), "my-app:open" is kept, and "a b:c" fails because a space
// is no scheme character.
std::vector<std::string> urlArguments(const std::vector<std::string>& arguments) {
  std::vector<std::string> urls;
  for (const std::string& argument : arguments) {
    size_t colon = argument.find(':');
    if (colon == std::string::npos || colon < 2 || !std::isalpha(static_cast<unsigned char>(argument[0]))) continue;
    bool scheme = true;
    for (size_t i = 1; i < colon && scheme; ++i) {
      unsigned char c = static_cast<unsigned char>(argument[i]);
      scheme = std::isalnum(c) || c == '+' || c == '-' || c == '.';
    }
    if (scheme) urls.push_back(argument);
  }
  return urls;
}

namespace {

// SIGTERM, SIGINT and SIGHUP end the application as Quit does: GLib's
// handlers (installed with sigaction) wake the main context for them. The
// printing framework's signal() calls, made when its system starts, must not
// replace them; the application's executable keeps them from doing so.
void watchTerminationSignals() {
  // G_SOURCE_CONTINUE keeps the watch installed, so a repeated signal calls terminate again
  // instead of getting default handling.
  for (int sig : {SIGTERM, SIGINT, SIGHUP})
    g_unix_signal_add(
        sig,
        [](gpointer) -> gboolean {
          Application::shared().terminate();
          return G_SOURCE_CONTINUE;
        },
        nullptr);
}

void onQuit(GSimpleAction*, GVariant*, gpointer) { Application::shared().terminate(); }

void onStartup(GApplication* app, gpointer) {
  GSimpleAction* quit = g_simple_action_new("quit", nullptr);
  g_signal_connect(quit, "activate", G_CALLBACK(onQuit), nullptr);
  g_action_map_add_action(G_ACTION_MAP(app), G_ACTION(quit));
  // The action map holds its own reference, so the local one is released.
  g_object_unref(quit);
  const char* accels[] = {"<Control>q", nullptr};
  gtk_application_set_accels_for_action(GTK_APPLICATION(app), "app.quit", accels);
  watchTerminationSignals();
  // The session bus goes when the session ends: that is a termination, not a
  // reason for GLib to raise SIGTERM in whatever thread notices it.
  if (GDBusConnection* bus = g_application_get_dbus_connection(app)) {
    // Without this, GLib would raise SIGTERM when the bus closes. Instead, closing goes through
    // terminate.
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    g_signal_connect(bus, "closed", G_CALLBACK(+[](GDBusConnection*, gboolean, GError*, gpointer) {
                       Application::shared().terminate();
                     }),
                     nullptr);
  }
}

void onShutdown(GApplication*, gpointer) {
  if (ApplicationDelegate* delegate = Application::shared().delegate()) delegate->applicationWillTerminate();
}

bool shownAndNotMinimised(GtkWidget* window) {
  if (!gtk_widget_get_visible(window)) return false;
  GdkWindow* surface = gtk_widget_get_window(window);
  // A window with no GdkWindow yet is counted as not minimised.
  return !surface || !(gdk_window_get_state(surface) & GDK_WINDOW_STATE_ICONIFIED);
}

}  // namespace

int Application::onCommandLine(GApplication* app, GApplicationCommandLine* commandLine, gpointer) {
  Application& self = Application::shared();
  int count = 0;
  char** given = g_application_command_line_get_arguments(commandLine, &count);
  std::vector<std::string> arguments;
  // Index 0 is the program name and is skipped.
  for (int i = 1; i < count; ++i) arguments.emplace_back(given[i]);
  g_strfreev(given);
  std::vector<std::string> urls = urlArguments(arguments);
  if (GVariant* platformData = g_application_command_line_get_platform_data(commandLine)) {
    const char* startupId = nullptr;
    // "&s" borrows the string from the variant, so it is copied before the unref below.
    g_variant_lookup(platformData, "desktop-startup-id", "&s", &startupId);
    self.startupId_ = startupId ? startupId : "";
    g_variant_unref(platformData);
  }

  // Only the first command line is the launch. The hold keeps g_application_run going when no
  // window is open.
  if (!self.launched_) {
    self.launched_ = true;
    // The process lives on with no window shown (background agent, closed window).
    g_application_hold(app);
    if (self.delegate_) {
      self.delegate_->applicationDidFinishLaunching();
      if (!urls.empty()) self.delegate_->openURLs(urls);
    }
  } else if (self.delegate_ && !urls.empty()) {
    self.delegate_->openURLs(urls);
  } else if (self.delegate_) {
    bool visible = false;
    for (GList* w = gtk_application_get_windows(GTK_APPLICATION(app)); w; w = w->next)
      visible = visible || shownAndNotMinimised(GTK_WIDGET(w->data));
    self.delegate_->applicationShouldHandleReopen(visible);
  }
  // Cleared so that later presentations fall back to the display server's time.
  self.startupId_.clear();
  return 0;
}

// Each window joining the application takes on the current activation policy.
void Application::onWindowAdded(GtkApplication* app, GtkWindow*, gpointer) { Application::shared().applyPolicy(app); }

int Application::run(int argc, char** argv) {
  // With HANDLES_COMMAND_LINE, a second start forwards its arguments to the running instance's
  // command-line handler and exits.
  app_ = gtk_application_new("com.mervane.inkoraprint", G_APPLICATION_HANDLES_COMMAND_LINE);
  // The session manager (where there is one) ends the application with the session.
  g_object_set(app_, "register-session", TRUE, nullptr);
  g_signal_connect(app_, "startup", G_CALLBACK(onStartup), nullptr);
  g_signal_connect(app_, "command-line", G_CALLBACK(onCommandLine), nullptr);
  g_signal_connect(app_, "shutdown", G_CALLBACK(onShutdown), nullptr);
  g_signal_connect(app_, "window-added", G_CALLBACK(onWindowAdded), nullptr);
  return g_application_run(G_APPLICATION(app_), argc, argv);
}

void Application::addWindow(Window& window) {
  if (app_) gtk_application_add_window(app_, window.gtkWindow());
}

void Application::setActivationPolicy(ActivationPolicy policy) {
  policy_ = policy;
  if (app_) applyPolicy(app_);
}

void Application::applyPolicy(GtkApplication* app) {
  // Accessory sets both skip hints; Regular clears them.
  gboolean skip = policy_ == ActivationPolicy::Accessory;
  for (GList* w = gtk_application_get_windows(app); w; w = w->next) {
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(w->data), skip);
    gtk_window_set_skip_pager_hint(GTK_WINDOW(w->data), skip);
  }
}

void Application::activateIgnoringOtherApps() {
  if (!app_) return;
  for (GList* w = gtk_application_get_windows(app_); w; w = w->next) {
    GtkWindow* window = GTK_WINDOW(w->data);
    if (gtk_widget_get_visible(GTK_WIDGET(window))) gtk_window_present_with_time(window, presentationTime(window));
  }
}

std::uint32_t Application::presentationTime(GtkWindow* window) const {
  // While a start is being handled, its startup-id time wins over the server time.
  if (std::uint32_t time = startupIdTime(startupId_)) return time;
#ifdef GDK_WINDOWING_X11
  if (GDK_IS_X11_DISPLAY(gtk_widget_get_display(GTK_WIDGET(window)))) {
    // Realizing creates the GdkWindow that gdk_x11_get_server_time needs.
    gtk_widget_realize(GTK_WIDGET(window));
    if (GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window))) return gdk_x11_get_server_time(surface);
  }
#endif
  (void)window;
  // Falls back to the time of the event being handled, if any.
  return gtk_get_current_event_time();
}

void Application::terminate() {
  // A modal alert runs a loop of its own, which would hold the quit back.
  endModalAlerts();
  // Before run() there is no GtkApplication, so only the alerts are ended.
  if (app_) g_application_quit(G_APPLICATION(app_));
}

}  // namespace platform
