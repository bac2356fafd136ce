// Drives the real page of an AppSession as a user would, through the driver
// script tests/support/page_driver.js that it adds to the session's own copy
// of the page. Each command is an inkoraprinter://e2e/... link given to a
// later start of the application, and each waits (bounded) for the driver's
// answer in the log.
//
//   AppSession app;
//   app.useOwnBundle();
//   PageDriver page(app);            // before start()
//   app.start();
//   ASSERT_TRUE(page.waitReady());
//   page.click("#sign-in");
//   nlohmann::json seen = page.state();   // what the page shows
//   page.click(".document-upload", path); // in the row of that document
#pragma once

#include "support/app_session.h"

#include <nlohmann/json.hpp>

#include <map>
#include <string>

// Adds a script file of the test's own to the session's page copy, loaded
// after the page's scripts (the page allows no inline script).
void AddPageScript(AppSession& app, const std::string& fileName, const std::string& script);

class PageDriver {
 public:
  explicit PageDriver(AppSession& app);

  // Waits for the driver of a start whose log begins at byte `from`.
  bool waitReady(size_t from = 0);

  // Each is true once the driver did it; else false with the reason in lastError().
  bool click(const std::string& selector, const std::string& rowPath = "");
  bool fill(const std::string& selector, const std::string& value);
  bool resize(const std::string& layout);
  // What the page shows (see state() in page_driver.js); null when it did not answer.
  nlohmann::json state();
  // The element's box in page coordinates: {x, y, width, height}; null when not shown.
  nlohmann::json rect(const std::string& selector, const std::string& rowPath = "");

  // Settings as a user fills them in: opens the dialog, fills it, saves.
  bool configure(const std::string& address, const std::string& clientId, bool bringForward = false);
  // Presses "Sign in" and waits until the page says it signed in (the
  // desktop's browser must play the user).
  bool signIn();

  const std::string& lastError() const { return lastError_; }

 private:
  // Sends the command and returns the answer's payload; nullopt on failure or timeout.
  std::optional<std::string> send(const std::string& verb, const std::map<std::string, std::string>& params);

  AppSession& app_;
  int next_ = 0;
  std::string lastError_;
};
