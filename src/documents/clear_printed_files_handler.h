// "clearPrintedFiles": removes every entry whose extension is "pdf", in any
// letter case, from both queue folders; the ".tmp" files of jobs still being
// written stay. Nothing is answered; each entry gets its line in the log.
#pragma once

#include "platform/script_message_handler.h"

class ClearPrintedFilesHandler : public platform::ScriptMessageHandler {
 public:
  // The body is not read.
  void didReceiveScriptMessage(const platform::ScriptValue& body) override;
};
