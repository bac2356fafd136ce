// "showAlert": a modal warning alert with the page's title and message and one
// "OK" button; the page gets no answer.
#pragma once

#include "platform/alert.h"
#include "platform/script_message_handler.h"

class ShowAlertHandler : public platform::ScriptMessageHandler {
 public:
  explicit ShowAlertHandler(platform::AlertFunction alert = platform::runModalAlert) : alert_(std::move(alert)) {}

  // A JSON text body with the strings "title" (default "Inkora") and "message"
  // (default ""): logged, then the alert is queued on the main queue. A body
  // that is not a string does nothing.
  void didReceiveScriptMessage(const platform::ScriptValue& body) override;

 private:
  platform::AlertFunction alert_;
};
