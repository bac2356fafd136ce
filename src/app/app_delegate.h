// The application delegate: the launch, the application's and the window's
// events, and the one window and web view.
#pragma once

#include "app/window_views.h"
#include "platform/application.h"
#include "platform/window.h"

#include <memory>
#include <string>
#include <vector>

class InkoraPrintAppDelegate : public platform::ApplicationDelegate, public platform::WindowDelegate {
 public:
  void applicationDidFinishLaunching() override;
  void openURLs(const std::vector<std::string>& urls) override;
  void windowWillClose() override;
  void windowDidBecomeKey() override;
  void applicationShouldHandleReopen(bool hasVisibleWindows) override;
  void applicationWillTerminate() override;
  // The delegate restores no state of its own.
  bool applicationSupportsSecureRestorableState() const { return true; }

  const std::shared_ptr<platform::Window>& window() const { return window_; }
  void setWindow(std::shared_ptr<platform::Window> window) { window_ = std::move(window); }
  const std::shared_ptr<NoMenuWebView>& webView() const { return webView_; }
  void setWebView(std::shared_ptr<NoMenuWebView> webView) { webView_ = std::move(webView); }
  bool startHidden() const { return startHidden_; }
  void setStartHidden(bool startHidden) { startHidden_ = startHidden; }

 private:
  bool startHidden_ = false;
  std::shared_ptr<platform::Window> window_;
  std::shared_ptr<NoMenuWebView> webView_;
  // Kept for the life of the window, like the views the window holds.
  std::unique_ptr<DraggableTitleView> titleView_;
};
