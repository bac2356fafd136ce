/*
 * Checks that registering a second handler under a name already in use keeps the first one, writes
 * one line to stderr and does not keep the later handler.
 */
#include "bridge/registration.h"
#include "support/stderr_capture.h"
#include "support/test_files.h"

#include <gtest/gtest.h>

namespace {

struct NamedHandler : platform::ScriptMessageHandler {
  void didReceiveScriptMessage(const platform::ScriptValue&) override {}
};

TEST(RegisterHandler, ATakenNameKeepsItsFirstHandlerAndIsLogged) {
  auto first = std::make_shared<NamedHandler>();
  auto second = std::make_shared<NamedHandler>();
  platform::UserContentController controller;
  TempDir dir;
  {
    StderrCapture capture(dir.path() / "stderr");
    bridge::registerHandler(controller, "log", first);
    // A distinct name registered in between must log nothing.
    bridge::registerHandler(controller, "other", std::make_shared<NamedHandler>());
    EXPECT_EQ(capture.textSoFar(), "");
    bridge::registerHandler(controller, "log", second);
    EXPECT_NE(capture.textSoFar().find(
                  "] Page message \"log\" is already taken; the later handler is not registered.\n"),
              std::string::npos)
        << capture.textSoFar();
  }
  // The controller owns what it registered, and only that.
  EXPECT_EQ(first.use_count(), 2);
  // first counts the test and the controller; second has only the test's own pointer left, so the
  // rejected handler was not kept.
  EXPECT_EQ(second.use_count(), 1);
}

}  // namespace
