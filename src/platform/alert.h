// A modal warning alert with one "OK" button, run to completion. Main thread only.
#pragma once

#include <functional>
#include <string>

namespace platform {

// Shows an alert (message text, informative text); runs on the main thread and
// may block until the user answers. runModalAlert is the application's own.
using AlertFunction = std::function<void(const std::string&, const std::string&)>;

// Modal to the application; kept above the application's shown window when
// there is one, else on its own. Returns when "OK" is pressed (or the alert is
// ended by endModalAlerts()).
void runModalAlert(const std::string& messageText, const std::string& informativeText);

// Ends every alert that runs now and lets none run from now on: the
// application is terminating.
void endModalAlerts();

}  // namespace platform
