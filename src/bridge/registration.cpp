/*
 * Registers one page-message handler with the controller by name, and logs rather than fails when
 * the controller refuses a name that is already taken.
 */
#include "bridge/registration.h"

#include "diagnostics/app_log.h"

#include <utility>

namespace bridge {

void registerHandler(platform::UserContentController& controller, const std::string& name,
                     std::shared_ptr<platform::ScriptMessageHandler> handler) {
  if (!controller.addScriptMessageHandler(std::move(handler), name))
    AppLog("Page message \"%s\" is already taken; the later handler is not registered.", name.c_str());
}

}  // namespace bridge
