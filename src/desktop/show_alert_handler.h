// "showAlert": a modal warning alert with the page's title and message and one
// "OK" button; the page gets no answer.
#pragma once

#include "platform/alert.h"
#include "platform/script_message_handler.h"

#include <functional>
#include <string>

class ShowAlertHandler : public platform::ScriptMessageHandler {
 public:
  // Shows the alert (message text, informative text); runs on the main thread
  // and returns once the user has pressed "OK".
  using AlertFunction = std::function<void(const std::string&, const std::string&)>;

  explicit ShowAlertHandler(AlertFunction alert = platform::runModalAlert) : alert_(std::move(alert)) {}

  // A JSON text body with the strings "title" (default "Inkora") and "message"
  // (default ""): logged, then the alert is queued on the main queue. A body
  // that is not a string does nothing.
  void didReceiveScriptMessage(const platform::ScriptValue& body) override;

 private:
  AlertFunction alert_;
};
