// "deletePrintedFile": removes the one entry that the page names by its full
// path, when it lies directly inside one of the two queue folders. Nothing is
// answered; the outcome goes to the application log.
#pragma once

#include "platform/script_message_handler.h"

class DeletePrintedFileHandler : public platform::ScriptMessageHandler {
 public:
  // A body that is not a non-empty string is ignored without a line.
  void didReceiveScriptMessage(const platform::ScriptValue& body) override;
};
