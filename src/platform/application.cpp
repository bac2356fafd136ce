#include "platform/application.h"

#include "platform/window.h"

#include <gtk/gtk.h>

#include <cctype>

namespace platform {

Application& Application::shared() {
  static Application* application = new Application;  // lives as long as the process
  return *application;
}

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

void onQuit(GSimpleAction*, GVariant*, gpointer) { Application::shared().terminate(); }

void onStartup(GApplication* app, gpointer) {
  GSimpleAction* quit = g_simple_action_new("quit", nullptr);
  g_signal_connect(quit, "activate", G_CALLBACK(onQuit), nullptr);
  g_action_map_add_action(G_ACTION_MAP(app), G_ACTION(quit));
  g_object_unref(quit);
  const char* accels[] = {"<Control>q", nullptr};
  gtk_application_set_accels_for_action(GTK_APPLICATION(app), "app.quit", accels);
}

void onShutdown(GApplication*, gpointer) {
  if (ApplicationDelegate* delegate = Application::shared().delegate()) delegate->applicationWillTerminate();
}

}  // namespace

int Application::onCommandLine(GApplication* app, GApplicationCommandLine* commandLine, gpointer) {
  Application& self = Application::shared();
  if (!self.launched_) {
    self.launched_ = true;
    // The process lives on with no window shown (background agent, closed window).
    g_application_hold(app);
    if (self.delegate_) self.delegate_->applicationDidFinishLaunching();
    return 0;
  }
  int count = 0;
  char** given = g_application_command_line_get_arguments(commandLine, &count);
  std::vector<std::string> arguments;
  for (int i = 1; i < count; ++i) arguments.emplace_back(given[i]);
  g_strfreev(given);
  if (!self.delegate_) return 0;
  std::vector<std::string> urls = urlArguments(arguments);
  if (!urls.empty()) {
    self.delegate_->openURLs(urls);
  } else {
    bool visible = false;
    for (GList* w = gtk_application_get_windows(GTK_APPLICATION(app)); w; w = w->next)
      visible = visible || gtk_widget_get_visible(GTK_WIDGET(w->data));
    self.delegate_->applicationShouldHandleReopen(visible);
  }
  return 0;
}

void Application::onWindowAdded(GtkApplication* app, GtkWindow*, gpointer) { Application::shared().applyPolicy(app); }

int Application::run(int argc, char** argv) {
  app_ = gtk_application_new("com.mervane.inkoraprint", G_APPLICATION_HANDLES_COMMAND_LINE);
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
  gboolean skip = policy_ == ActivationPolicy::Accessory;
  for (GList* w = gtk_application_get_windows(app); w; w = w->next) {
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(w->data), skip);
    gtk_window_set_skip_pager_hint(GTK_WINDOW(w->data), skip);
  }
}

void Application::terminate() {
  if (app_) g_application_quit(G_APPLICATION(app_));
}

}  // namespace platform
