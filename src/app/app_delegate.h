// The application delegate: the launch, the application's and the window's
// events, and the one window and web view.
#pragma once

#include "app/page_reloads.h"
#include "app/window_views.h"
#include "platform/application.h"
#include "platform/window.h"

#include <memory>
#include <string>
#include <vector>

class StartFileWatcherHandler;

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
  // The page's web process ended: the page is loaded again, or stops here.
  void webProcessTerminated(const std::string& reason);
  // A load ended: URLs held for the page loaded again go to it now.
  void pageLoadFinished();

  bool startHidden_ = false;
  std::shared_ptr<platform::Window> window_;
  std::shared_ptr<NoMenuWebView> webView_;
  // Kept for the life of the window, like the views the window holds.
  std::unique_ptr<DraggableTitleView> titleView_;
  // Lists the printed files again for a page loaded again.
  std::shared_ptr<StartFileWatcherHandler> fileWatcher_;
  PageReloads reloads_;
  // From the web process's end until the page loaded again has loaded: the
  // URLs handed over meanwhile wait for it.
  bool reloading_ = false;
  std::vector<std::string> heldURLs_;
};
