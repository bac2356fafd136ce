/*
 * Shows modal GTK warning dialogs with one OK button, placed over the application's visible window
 * when there is one. While gtk_dialog_run spins a dialog's nested loop, the dialog sits in
 * runningAlerts. endModalAlerts answers every listed dialog with GTK_RESPONSE_NONE and sets a
 * flag, so later calls return without showing anything.
 */
#include "platform/alert.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <vector>

namespace platform {

namespace {

std::vector<GtkWidget*> runningAlerts;  // innermost last
bool alertsEnded = false;

// The application's shown window, if any.
GtkWindow* shownApplicationWindow() {
  GApplication* app = g_application_get_default();
  if (!app || !GTK_IS_APPLICATION(app)) return nullptr;
  for (GList* w = gtk_application_get_windows(GTK_APPLICATION(app)); w; w = w->next)
    if (gtk_widget_get_visible(GTK_WIDGET(w->data))) return GTK_WINDOW(w->data);
  return nullptr;
}

}  // namespace

void runModalAlert(const std::string& messageText, const std::string& informativeText) {
  // After endModalAlerts no new nested loop starts, so quitting is not held up.
  if (alertsEnded) return;
  GtkWidget* dialog = gtk_message_dialog_new(shownApplicationWindow(), GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING,
                                             GTK_BUTTONS_NONE, "%s", messageText.c_str());
  if (!informativeText.empty())
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", informativeText.c_str());
  gtk_dialog_add_button(GTK_DIALOG(dialog), "OK", GTK_RESPONSE_OK);
  runningAlerts.push_back(dialog);
  gtk_dialog_run(GTK_DIALOG(dialog));
  // Looked up by value, so only this call's own dialog leaves the list.
  runningAlerts.erase(std::find(runningAlerts.begin(), runningAlerts.end(), dialog));
  gtk_widget_destroy(dialog);
}

void endModalAlerts() {
  alertsEnded = true;
  for (GtkWidget* dialog : runningAlerts) gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_NONE);
}

}  // namespace platform
