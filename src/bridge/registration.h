// Registering a page-message handler under its message name.
#pragma once

#include "platform/script_message_handler.h"
#include "platform/user_content_controller.h"

#include <memory>
#include <string>

namespace bridge {

// Adds the handler to the controller under the name. A name that is already
// taken keeps its first handler; the refusal is logged, never silent.
void registerHandler(platform::UserContentController& controller, const std::string& name,
                     std::shared_ptr<platform::ScriptMessageHandler> handler);

}  // namespace bridge
