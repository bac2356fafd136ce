// Conversion of the engine's value of a posted message into our ScriptValue.
#pragma once

#include "platform/script_value.h"

typedef struct _JSCValue JSCValue;

namespace platform {

// Kind kept; text as told in script_value.h. A null pointer is NoValue.
ScriptValue scriptValueFromJSC(JSCValue* value);

}  // namespace platform
