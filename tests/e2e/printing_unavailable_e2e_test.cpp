// The application whose printing system cannot start (another program holds its IPP address):
// the log says so and the platform's alert tells the user.
#include "support/app_session.h"
#include "support/held_port.h"
#include "support/port_lock.h"
#include "support/x_window.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

// The viewable windows of the application's X display, by id.
std::vector<std::string> viewableWindows(AppSession& app) {
  std::istringstream ids(app.runInDisplay("xdotool search --onlyvisible --name '' 2>/dev/null"));
  std::vector<std::string> found;
  for (std::string id; ids >> id;) found.push_back(id);
  return found;
}

TEST(PrintingUnavailableE2E, AnAlertSaysPrintingIsNotAvailable) {
  PortLock ports;
  // Another program on 127.0.0.1:8632, as a second desktop session's printing system would be.
  HeldPort held("127.0.0.1", 8632);
  ASSERT_TRUE(held.held());

  AppSession app;
  // Hidden: no window of its own is on screen, so a viewable one is the alert.
  app.start({"--hidden"});
  ASSERT_TRUE(app.waitForLog("Printing system did not start; printing is not available.")) << app.diagnostics();
  std::string alert = WaitForDialog(app, [&] { return viewableWindows(app); });
  EXPECT_FALSE(alert.empty()) << app.runInDisplay("xwininfo -root -tree") << app.diagnostics();
  EXPECT_NE(app.stderrText().find("Failed to add TCP listeners on port 8632."), std::string::npos)
      << app.diagnostics();
  app.stop();  // before the port is given back
}

}  // namespace
