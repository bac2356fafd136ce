// The page's window and alert services in the real application under Xvfb
// with a window manager: a page of the test's own posts each message when the
// test sends it an inkoraprinter link naming the message and its body.
#include "support/app_session.h"
#include "support/page_session.h"
#include "support/pdf_fixtures.h"
#include "support/port_lock.h"
#include "support/print_client.h"
#include "support/test_http_server.h"
#include "support/url_text.h"
#include "support/x_window.h"

#include <signal.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>

namespace fs = std::filesystem;

namespace {

// Transparent everywhere: the window's content background shows through.
const char* kDriverPage =
    "<!DOCTYPE html><html><head><meta charset=\"utf-8\"></head><body style=\"margin:0\"><script>"
    "var h = window.webkit.messageHandlers;"
    "window.inkora = {handleCallback: function (url) {"
    "  var q = new URL(url).searchParams, name = q.get('name');"
    "  h[name].postMessage(JSON.parse(q.get('body')));"
    "  h.log.postMessage('posted ' + q.get('tag'));"
    "}};"
    "h.log.postMessage('driver ready');"
    "</script></body></html>";

class WindowServices : public ::testing::Test {
 protected:
  void SetUp() override {
    app_.useOwnBundle();
    app_.writeBundleFile("ui/index.html", kDriverPage);
    app_.useWindowManager();
    app_.start();
    ASSERT_TRUE(app_.waitForLog("[JS] driver ready")) << app_.diagnostics();
    window_ = WaitForViewableAppWindow(app_);
    ASSERT_FALSE(window_.empty()) << app_.runInDisplay("xwininfo -root -tree");
    ASSERT_TRUE(WaitUntil([&] { return UpperLeft(app_, window_) == "383,305"; })) << UpperLeft(app_, window_);
  }

  // Has the page post NAME with the body given as JSON text, and waits until it did.
  void post(const std::string& name, const std::string& jsonBody) {
    std::string tag = std::to_string(++posts_);
    std::string url = "inkoraprinter://post?name=" + name + "&body=" + PercentEncoded(jsonBody) + "&tag=" + tag;
    app_.runInDisplay(ShellQuoted(app_.executable().string()) + " " + ShellQuoted(url));
    ASSERT_TRUE(app_.waitForLog("[JS] posted " + tag + "\n")) << app_.diagnostics();
  }

  std::string info() { return app_.runInDisplay("xwininfo -id " + window_); }
  std::string sizeHints() { return app_.runInDisplay("xprop -id " + window_ + " WM_NORMAL_HINTS"); }
  bool hasSize(int width, int height) {
    std::string i = info();
    return i.find("Width: " + std::to_string(width) + "\n") != std::string::npos &&
           i.find("Height: " + std::to_string(height) + "\n") != std::string::npos;
  }
  void closeWindow() {
    app_.runInDisplay("xdotool mousemove 399 319 click 1");  // the strip's close button
    ASSERT_TRUE(WaitUntil([&] { return WindowUnmapped(app_, window_); })) << info();
  }
  // The alert window once it shows, or "".
  std::string waitForAlert() {
    return WaitForDialog(app_, [&] { return OtherClients(app_, window_); });
  }
  void screenshot(const std::string& name) { Screenshot(app_, name, 290, 230, 700, 600); }

  PortLock ports_;
  AppSession app_;
  std::string window_;
  int posts_ = 0;
};

TEST_F(WindowServices, ResizeWindowPinsTheLayoutSizeAndKeepsTheTopLeftCorner) {
  struct Step {
    std::string body;
    int width, height;
  };
  const Step steps[] = {
      {"\"home-with-banner\"", 514, 498}, {"\"Home\"", 424, 414},          {"5", 424, 414},  // not a string: nothing
      {"\"home-with-banner\"", 514, 498}, {"\"home-with-banner\"", 514, 498}, {"\"home\"", 514, 414},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.body);
    post("resizeWindow", step.body);
    EXPECT_TRUE(WaitUntil([&] { return hasSize(step.width, step.height); })) << info();
    std::string size = std::to_string(step.width) + " by " + std::to_string(step.height);
    EXPECT_TRUE(WaitUntil([&] {
      std::string hints = sizeHints();
      return hints.find("minimum size: " + size) != std::string::npos &&
             hints.find("maximum size: " + size) != std::string::npos;
    })) << sizeHints();
    EXPECT_EQ(UpperLeft(app_, window_), "383,305");
  }
  EXPECT_EQ(app_.logText().find("resizeWindow"), std::string::npos) << "the handler logs nothing";
}

TEST_F(WindowServices, SetWindowBackgroundShowsWhereThePageIsTransparentAndInTheStrip) {
  // Below the strip in the page, and in the strip away from its buttons.
  const int left = PageSession::kWindowLeft, top = PageSession::kWindowTop;
  const int pageX = left + 257, pageY = top + 200, stripX = left + 300, stripY = top + 14;
  EXPECT_TRUE(WaitUntil([&] { return PixelAt(app_, pageX, pageY) == "#FAFBFC"; })) << PixelAt(app_, pageX, pageY);
  EXPECT_EQ(PixelAt(app_, stripX, stripY), "#FAFBFC");
  post("setWindowBackground", "\"#1A2B3C\"");
  EXPECT_TRUE(WaitUntil([&] { return PixelAt(app_, pageX, pageY) == "#1A2B3C"; })) << PixelAt(app_, pageX, pageY);
  EXPECT_TRUE(WaitUntil([&] { return PixelAt(app_, stripX, stripY) == "#1A2B3C"; })) << PixelAt(app_, stripX, stripY);
  screenshot("window-background.png");
  // Bodies without a colour change nothing; the next good one does.
  for (const char* body : {"\"#GGGGGG\"", "\"#FFF\"", "123456789", "\"1A2B3C\""}) post("setWindowBackground", body);
  post("setWindowBackground", "\" 0x12 34\"");
  EXPECT_TRUE(WaitUntil([&] { return PixelAt(app_, pageX, pageY) == "#000012"; })) << PixelAt(app_, pageX, pageY);
}

TEST_F(WindowServices, ShowAlertIsModalUntilOkAlsoWithTheWindowClosed) {
  post("showAlert", R"("{\"title\":\"Saved\",\"message\":\"Done\"}")");
  EXPECT_TRUE(app_.waitForLog("[showAlert] Saved: Done\n")) << app_.diagnostics();
  std::string alert = waitForAlert();
  ASSERT_FALSE(alert.empty()) << RootWindowProperty(app_, "_NET_CLIENT_LIST");
  EXPECT_NE(app_.runInDisplay("xprop -id " + alert + " WM_TRANSIENT_FOR").find(window_), std::string::npos);
  EXPECT_NE(app_.runInDisplay("xprop -id " + alert + " _NET_WM_STATE").find("_NET_WM_STATE_MODAL"), std::string::npos);
  usleep(300 * 1000);
  screenshot("show-alert.png");
  // The page keeps working while the alert is up.
  post("log", "\"while the alert is up\"");
  EXPECT_TRUE(app_.waitForLog("[JS] while the alert is up")) << app_.diagnostics();

  // "OK" is the dialog's one button and has the focus: Return presses it.
  app_.runInDisplay("xdotool windowactivate --sync " + alert + " key Return");
  EXPECT_TRUE(WaitUntil([&] { return OtherClients(app_, window_).empty(); })) << RootWindowProperty(app_, "_NET_CLIENT_LIST");
  post("log", "\"after the alert\"");

  // With the window closed the alert comes on its own.
  closeWindow();
  post("showAlert", R"("{\"title\":\"Closed\"}")");
  EXPECT_TRUE(app_.waitForLog("[showAlert] Closed: \n")) << app_.diagnostics();
  alert = waitForAlert();
  ASSERT_FALSE(alert.empty()) << RootWindowProperty(app_, "_NET_CLIENT_LIST");
  EXPECT_NE(app_.runInDisplay("xprop -id " + alert + " WM_TRANSIENT_FOR").find("not found"), std::string::npos);
  app_.runInDisplay("xdotool windowactivate --sync " + alert + " key Return");
  EXPECT_TRUE(WaitUntil([&] { return OtherClients(app_, window_).empty(); }));
  EXPECT_TRUE(WindowUnmapped(app_, window_)) << "the alert brought the window back";

  // An alert still up does not hold a termination back.
  post("showAlert", R"("{\"title\":\"Left open\"}")");
  ASSERT_FALSE(waitForAlert().empty());
  kill(app_.appPid(), SIGTERM);
  EXPECT_TRUE(app_.waitForAppExit(std::chrono::seconds(10))) << app_.diagnostics();
}

TEST_F(WindowServices, BringToFrontShowsTheClosedWindowAndMakesItActive) {
  closeWindow();
  std::string other = app_.runInDisplay("xmessage -geometry +20+20 other >/dev/null 2>&1 & echo $!");
  ASSERT_TRUE(WaitUntil([&] { return !OtherClients(app_, window_).empty(); }));
  std::string otherWindow = OtherClients(app_, window_)[0];
  ASSERT_TRUE(WaitUntil([&] { return IsActiveWindow(app_, otherWindow); }))
      << RootWindowProperty(app_, "_NET_ACTIVE_WINDOW");
  post("bringToFront", "null");
  EXPECT_TRUE(app_.waitForLog("[bringToFront] Bringing app to front\n")) << app_.diagnostics();
  EXPECT_TRUE(WaitUntil([&] { return WindowViewable(app_, window_); })) << info();
  EXPECT_TRUE(WaitUntil([&] { return IsActiveWindow(app_, window_); })) << RootWindowProperty(app_, "_NET_ACTIVE_WINDOW");
  EXPECT_TRUE(InClientList(app_, window_));
  EXPECT_EQ(app_.runInDisplay("xprop -id " + window_ + " _NET_WM_STATE").find("SKIP_TASKBAR"), std::string::npos);
  EXPECT_EQ(UpperLeft(app_, window_), "383,305");

  // Also while it is shown behind another window.
  app_.runInDisplay("xdotool windowactivate " + otherWindow);
  ASSERT_TRUE(WaitUntil([&] { return IsActiveWindow(app_, otherWindow); }));
  post("bringToFront", "null");
  EXPECT_TRUE(WaitUntil([&] { return IsActiveWindow(app_, window_); })) << RootWindowProperty(app_, "_NET_ACTIVE_WINDOW");
  kill(static_cast<pid_t>(std::atol(other.c_str())), SIGTERM);
}

// The real page: an upload that fails shows a banner, and the window takes the
// banner layout while it shows.
TEST(WindowServicesRealPage, AFailedUploadShowsTheBannerInTheBannerLayout) {
  PageSession session;
  AppSession& app = session.app;
  app.useWindowManager();
  app.start();
  ASSERT_TRUE(session.page->waitReady()) << session.diagnostics();
  ASSERT_TRUE(session.configureAndSignIn()) << session.diagnostics();
  ASSERT_TRUE(app.waitForLog("[startFileWatcher] Watching ")) << app.diagnostics();
  ASSERT_TRUE(WaitForPrinter()) << app.diagnostics();
  std::string window = WaitForViewableAppWindow(app);
  ASSERT_FALSE(window.empty());
  // The page's theme colour is the window's: nothing else shows in the strip.
  const int left = PageSession::kWindowLeft, top = PageSession::kWindowTop, pageTop = top + PageSession::kStripHeight;
  EXPECT_EQ(PixelAt(app, left + 300, top + 14), "#FAFBFC");

  session.service.failNextUpload(500, "no");
  fs::path document = app.root() / "refused.pdf";
  std::ofstream(document, std::ios::binary) << SmallPdf("refused upload");
  std::string output;
  ASSERT_TRUE(IppPrint(kRequestUri, "refused", document, &output)) << output;
  ASSERT_TRUE(app.waitForLog("[JS] Printed document (request_signature): ", std::chrono::seconds(30)))
      << app.diagnostics();
  std::string path = session.page->state()["documents"][0]["path"];
  ASSERT_TRUE(session.page->click(".document-upload", path)) << session.diagnostics();
  ASSERT_TRUE(app.waitForLog("[JS] Upload status " + path + ": HTTP 500", std::chrono::seconds(30)))
      << app.diagnostics();
  auto size = [&] { return app.runInDisplay("xwininfo -id " + window); };
  EXPECT_TRUE(WaitUntil([&] { return size().find("Height: 498\n") != std::string::npos; })) << size();
  EXPECT_NE(size().find("Width: 514\n"), std::string::npos);
  EXPECT_EQ(UpperLeft(app, window), "383,305");
  // Painted: the banner's colour shows below the header.
  EXPECT_TRUE(WaitUntil([&] { return PixelAt(app, left + 30, pageTop + 52) == "#FFF5E6"; }))
      << PixelAt(app, left + 30, pageTop + 52);
  session.screenshot("upload-failed-banner.png", 514, 498);

  // Dismissed with a click, the banner goes and the window takes the home layout again.
  nlohmann::json dismiss = session.page->rect("#banner-dismiss");
  ASSERT_TRUE(dismiss.is_object()) << session.diagnostics();
  int x = left + dismiss["x"].get<int>() + dismiss["width"].get<int>() / 2;
  int y = pageTop + dismiss["y"].get<int>() + dismiss["height"].get<int>() / 2;  // below the strip
  app.runInDisplay("xdotool mousemove " + std::to_string(x) + " " + std::to_string(y) + " click 1");
  EXPECT_TRUE(WaitUntil([&] { return size().find("Height: 414\n") != std::string::npos; })) << size();
  EXPECT_EQ(UpperLeft(app, window), "383,305");
}

}  // namespace
