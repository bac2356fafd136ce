/*
 * Moves a page message to the main queue, where the application and its window are brought
 * forward, and keeps the handler alive inside the task.
 */
#include "desktop/bring_to_front_handler.h"

#include "diagnostics/app_log.h"
#include "platform/application.h"
#include "platform/dispatch.h"

void BringToFrontHandler::didReceiveScriptMessage(const platform::ScriptValue&) {
  AppLog("[bringToFront] Bringing app to front");
  // The window is looked up only when the task runs, so a window closed in the meantime passes
  // null.
  platform::mainQueueAsync([self = shared_from_this()] { bringApplicationToFront(self->window().lock().get()); });
}

void bringApplicationToFront(platform::Window* window) {
  platform::Application& application = platform::Application::shared();
  application.setActivationPolicy(platform::ActivationPolicy::Regular);
  if (window) window->makeKeyAndOrderFront();
  // Also with the window gone, like the policy above.
  application.activateIgnoringOtherApps();
}
