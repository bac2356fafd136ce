// A handler for one page message name; the user-content controller owns it and
// calls it on the main thread.
#pragma once

#include "platform/script_value.h"

namespace platform {

class ScriptMessageHandler {
 public:
  virtual ~ScriptMessageHandler() = default;
  virtual void didReceiveScriptMessage(const ScriptValue& body) = 0;
};

}  // namespace platform
