// A modal warning alert with one "OK" button, run to completion. Main thread only.
#pragma once

#include <string>

namespace platform {

void runModalAlert(const std::string& messageText, const std::string& informativeText);

}  // namespace platform
