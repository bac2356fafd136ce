// The real application with its real page, driven as a user would (PageDriver),
// on a desktop of the test's own whose "browser" plays the user signing in
// to the stand-in e-signature service, and whose handler for the schemes
// named records what it is given. Holds the ports lock: the application starts
// the printer service (the test needs ctest's RESOURCE_LOCK printer_ports).
//
//   PageSession session;                 // before start: session.app.setEnv(...)
//   session.app.start();
//   ASSERT_TRUE(session.page->waitReady());
//   session.page->configure(session.service.address(), SigningServiceStandIn::kClientId);
//   ASSERT_TRUE(session.page->signIn()) << session.diagnostics();
#pragma once

#include "support/app_session.h"
#include "support/page_driver.h"
#include "support/port_lock.h"
#include "support/scheme_handlers.h"
#include "support/signing_service.h"
#include "support/x_window.h"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

struct PageSession {
  // Where the application's window sits on the session's 1280 x 1024 screen.
  static constexpr int kWindowLeft = 383, kWindowTop = 305, kStripHeight = 28;

  explicit PageSession(const std::vector<std::string>& schemes = {"http", "inkora"}) {
    app.useOwnBundle();
    desktop = std::make_unique<RecordingSchemeHandlers>(
        schemes, SigningServiceStandIn::browserPlayingTheUser(app.executable()));
    for (const auto& [name, value] : desktop->env())
      if (value) app.setEnv(name, *value);
    page = std::make_unique<PageDriver>(app);
  }

  // Signs in with the stand-in's address and client id; false with the reason in diagnostics().
  bool configureAndSignIn() {
    return page->configure(service.address(), SigningServiceStandIn::kClientId) && page->signIn();
  }

  // The redirects the browser handed to the application, in order.
  std::vector<std::string> redirects() const {
    std::vector<std::string> lines;
    std::string text = ReadTextFile(desktop->root() / "redirects.txt");
    for (size_t at = 0, end; at < text.size(); at = end + 1) {
      end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      lines.push_back(text.substr(at, end - at));
    }
    return lines;
  }

  // The window on the screen, for people to look at, in build/screenshots/.
  void screenshot(const std::string& name, int width = 514, int height = 414) {
    Screenshot(app, name, kWindowLeft, kWindowTop, width, height);
  }

  // Waits until the screen shows the colour ("#RRGGBB") at that point of the page
  // (the page is painted a moment after it changes).
  bool waitForPagePixel(int x, int y, const std::string& colour) {
    return WaitUntil([&] { return PixelAt(app, kWindowLeft + x, kWindowTop + kStripHeight + y) == colour; });
  }

  std::string diagnostics() const {
    return page->lastError() + "\n" + service.complaints() + app.diagnostics();
  }

  PortLock ports;  // first: held before anything starts, released after everything ended
  SigningServiceStandIn service;
  AppSession app;
  std::unique_ptr<RecordingSchemeHandlers> desktop;
  std::unique_ptr<PageDriver> page;
};
