// "log": one of the page's lines into the application log, as "[JS] text".
#pragma once

#include "platform/script_message_handler.h"

#include <string>

class JSLogHandler : public platform::ScriptMessageHandler {
 public:
  void didReceiveScriptMessage(const platform::ScriptValue& body) override;

  // The text logged for a body: a string itself, another value its
  // description, no value "<non-string JS log>".
  static std::string textForBody(const platform::ScriptValue& body);
};
