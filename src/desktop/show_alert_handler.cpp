/*
 * Reads an alert's title and message from a JSON body, logs them, and shows the alert through the
 * stored function on the main queue.
 */
#include "desktop/show_alert_handler.h"

#include "bridge/message_body.h"
#include "diagnostics/app_log.h"
#include "platform/dispatch.h"

#include <optional>

void ShowAlertHandler::didReceiveScriptMessage(const platform::ScriptValue& body) {
  std::optional<nlohmann::json> object = bridge::readJsonTextBody(body);
  if (!object) return;
  std::string title = bridge::stringMember(*object, "title").value_or("Inkora");
  std::string message = bridge::stringMember(*object, "message").value_or("");
  AppLog("[showAlert] %s: %s", title.c_str(), message.c_str());
  // The function and both texts are captured by value, so the task does not depend on the handler.
  platform::mainQueueAsync([alert = alert_, title, message] { alert(title, message); });
}
