// The application whose printing system cannot start (another program holds its IPP address):
// the log says so and the platform's alert tells the user.
#include "support/app_session.h"
#include "support/port_lock.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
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
  int held = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(8632);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(held, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(listen(held, 4), 0);

  AppSession app;
  // Hidden: no window of its own is on screen, so a viewable one is the alert.
  app.start({"--hidden"});
  ASSERT_TRUE(app.waitForLog("Printing system did not start; printing is not available.")) << app.diagnostics();
  std::string alert;
  for (int i = 0; i < 100 && alert.empty(); ++i) {
    for (const std::string& id : viewableWindows(app))
      if (app.runInDisplay("xprop -id " + id + " _NET_WM_WINDOW_TYPE").find("_NET_WM_WINDOW_TYPE_DIALOG") !=
          std::string::npos)
        alert = id;
    if (alert.empty()) usleep(100 * 1000);
  }
  EXPECT_FALSE(alert.empty()) << app.runInDisplay("xwininfo -root -tree") << app.diagnostics();
  EXPECT_NE(app.stderrText().find("Failed to add TCP listeners on port 8632."), std::string::npos)
      << app.diagnostics();
  app.stop();
  close(held);
}

}  // namespace
