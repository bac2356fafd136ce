#include "app/app_delegate.h"

#include "app/incoming_urls.h"
#include "app/page_loading.h"
#include "bridge/registration.h"
#include "core/build_settings.h"
#include "desktop/bring_to_front_handler.h"
#include "desktop/js_log_handler.h"
#include "desktop/open_browser_handler.h"
#include "desktop/resize_window_handler.h"
#include "desktop/set_window_background_handler.h"
#include "desktop/show_alert_handler.h"
#include "diagnostics/app_log.h"
#include "diagnostics/app_version.h"
#include "diagnostics/crash_reporter.h"
#include "documents/clear_printed_files_handler.h"
#include "documents/delete_printed_file_handler.h"
#include "documents/start_file_watcher_handler.h"
#include "documents/upload_printed_file_handler.h"
#include "platform/alert.h"
#include "platform/bundle.h"
#include "platform/dispatch.h"
#include "platform/user_content_controller.h"
#include "printer/printer_service.h"
#include "relays/http_get_handler.h"
#include "relays/post_token_handler.h"

#include <chrono>
#include <cstdlib>

namespace {

constexpr platform::Size kWindowSize{514, 414};
constexpr int kTitleStripHeight = 28;
// The longest the end of the application waits for the printing system to stop.
constexpr auto kPrinterStopWait = std::chrono::seconds(2);
// #FAFBFC, each component the exact quotient.
constexpr platform::Color kWindowBackground{250.0 / 255.0, 251.0 / 255.0, 252.0 / 255.0, 1.0};

// A handler that is given the window before it is registered.
template <class Handler>
std::shared_ptr<Handler> withWindow(const std::shared_ptr<platform::Window>& window) {
  auto handler = std::make_shared<Handler>();
  handler->setWindow(window);
  return handler;
}

// A handler that is given the web view before it is registered.
template <class Handler>
std::shared_ptr<Handler> withWebView(const std::shared_ptr<platform::WebView>& webView) {
  auto handler = std::make_shared<Handler>();
  handler->setWebView(webView);
  return handler;
}

// The crash reporter's options, set in this order.
void ConfigureCrashReporterOptions(CrashReporterOptions& options) {
  options.dsn = build_settings::kCrashDsn;
  options.release = "inkora-printer@" + AppVersionString();
  options.environment = "production";
  options.enableAutoSessionTracking = false;
  options.tracesSampleRate = 0;
  options.captureFailedRequests = false;
}

// Holds one worker of the global queue for as long as the printing system runs. A system that
// could not start (another one holds its address, say) would leave a window that never hears
// of a document: the user is told.
void StartPrinterService() {
  if (printer_service_main() == 0) return;
  AppLog("Printing system did not start; printing is not available.");
  platform::mainQueueAsync([] {
    platform::runModalAlert("Printing is not available",
                            "Inkora Print could not start its printers; another copy may be running. Documents "
                            "printed now will not reach this window.");
  });
}

}  // namespace

void InkoraPrintAppDelegate::applicationDidFinishLaunching() {
  appLogOpenAtLaunch();

  setenv("PAPPL_NO_STATUS_UI", "1", 1);

  crashReporterStart(ConfigureCrashReporterOptions);
  AppLog("[CrashReporter] Initialized. release=inkora-printer@%s", AppVersionString().c_str());

  auto window = std::make_shared<platform::Window>(kWindowSize);
  window->setTitle("");
  window->setBackgroundColor(kWindowBackground);
  // Our own strip stands in for the title bar.
  window->setTitlebarAppearsTransparent(true);
  window->setMinSize(kWindowSize);
  window->setMaxSize(kWindowSize);
  window->setReleasedWhenClosed(false);
  window->setDelegate(this);
  platform::Application::shared().addWindow(*window);
  window->setContentBackgroundColor(kWindowBackground);

  platform::WebViewConfiguration configuration;
  configuration.allowFileAccessFromFileURLs = true;

  // The page's message handlers, one line a row, in this order: "showAlert", "log",
  // "bringToFront" (window), "openBrowser" (web view, given below once it exists),
  // "resizeWindow" (window), "setWindowBackground" (window); then, after the web view:
  // "httpGet", "postToken", "startFileWatcher", "uploadPrintedFile" (web view each),
  // "deletePrintedFile", "clearPrintedFiles".
  //   bridge::registerHandler(*controller, "name", std::make_shared<Handler>());
  //   bridge::registerHandler(*controller, "name", withWindow<Handler>(window));
  auto openBrowser = std::make_shared<OpenBrowserHandler>();  // given the web view once it exists
  auto controller = std::make_shared<platform::UserContentController>();
  bridge::registerHandler(*controller, "showAlert", std::make_shared<ShowAlertHandler>());
  bridge::registerHandler(*controller, "log", std::make_shared<JSLogHandler>());
  bridge::registerHandler(*controller, "bringToFront", withWindow<BringToFrontHandler>(window));
  bridge::registerHandler(*controller, "openBrowser", openBrowser);
  bridge::registerHandler(*controller, "resizeWindow", withWindow<ResizeWindowHandler>(window));
  bridge::registerHandler(*controller, "setWindowBackground", withWindow<SetWindowBackgroundHandler>(window));
  configuration.userContentController = controller;

  auto webView = std::make_shared<NoMenuWebView>(configuration);
  window->addSubview(webView->widget());
  openBrowser->setWebView(webView);

  // Rows from "httpGet" on:
  //   bridge::registerHandler(*controller, "name", withWebView<Handler>(webView));
  bridge::registerHandler(*controller, "httpGet", withWebView<HttpGetHandler>(webView));
  bridge::registerHandler(*controller, "postToken", withWebView<PostTokenHandler>(webView));
  fileWatcher_ = withWebView<StartFileWatcherHandler>(webView);
  bridge::registerHandler(*controller, "startFileWatcher", fileWatcher_);
  bridge::registerHandler(*controller, "uploadPrintedFile", withWebView<UploadPrintedFileHandler>(webView));
  bridge::registerHandler(*controller, "deletePrintedFile", std::make_shared<DeletePrintedFileHandler>());
  bridge::registerHandler(*controller, "clearPrintedFiles", std::make_shared<ClearPrintedFilesHandler>());

  titleView_ = std::make_unique<DraggableTitleView>(window);
  window->addSubview(titleView_->widget());
  window->layoutBelowStrip(webView->widget(), titleView_->widget(), kTitleStripHeight);
  window->addWindowButtons(titleView_->widget());

  webView->setWebProcessTerminatedHandler([this](const std::string& reason) { webProcessTerminated(reason); });
  webView->setLoadFinishedHandler([this] { pageLoadFinished(); });
  loadPage(platform::Bundle::main(), *webView, AppVersionString());

  setWindow(window);
  setWebView(webView);
  window->center();

  if (startHidden_) {
    AppLog("Started with --hidden - running as background agent (no window, no Dock icon).");
    platform::Application::shared().setActivationPolicy(platform::ActivationPolicy::Accessory);
  } else {
    window->makeKeyAndOrderFront();
    platform::Application::shared().setActivationPolicy(platform::ActivationPolicy::Regular);
  }

  platform::globalQueueAsync(StartPrinterService);
}

void InkoraPrintAppDelegate::openURLs(const std::vector<std::string>& urls) {
  if (reloading_) {
    heldURLs_.insert(heldURLs_.end(), urls.begin(), urls.end());
    return;
  }
  handOverIncomingURLs(webView_.get(), urls);
}

// Without this the window would stay empty for the rest of the run, and no printed file or
// URL would reach a page again.
void InkoraPrintAppDelegate::webProcessTerminated(const std::string& reason) {
  if (!reloads_.mayReloadAfterEndAt(PageReloads::Clock::now())) {
    reloading_ = false;
    heldURLs_.clear();
    AppLog("The page's web process ended (%s), %d times within a minute; the page is not loaded again.",
           reason.c_str(), PageReloads::kMostEnds);
    platform::mainQueueAsync([] {
      platform::runModalAlert("The page stopped",
                              "Inkora Print's page ended three times within a minute and is not loaded again. "
                              "Printing goes on; quit Inkora Print and start it again to see your documents.");
    });
    return;
  }
  AppLog("The page's web process ended (%s); loading the page again.", reason.c_str());
  reloading_ = true;
  fileWatcher_->pageWillLoadAgain();
  // Not from inside WebKit's signal.
  platform::mainQueueAsync([this] {
    if (webView_) loadPage(platform::Bundle::main(), *webView_, AppVersionString());
  });
}

void InkoraPrintAppDelegate::pageLoadFinished() {
  if (!reloading_) return;
  reloading_ = false;
  std::vector<std::string> urls;
  urls.swap(heldURLs_);
  handOverIncomingURLs(webView_.get(), urls);
}

// The window object stays (it is not released when closed), and with it the
// page, its watcher and the printer service.
void InkoraPrintAppDelegate::windowWillClose() {
  platform::Application::shared().setActivationPolicy(platform::ActivationPolicy::Accessory);
}

void InkoraPrintAppDelegate::windowDidBecomeKey() {
  platform::Application::shared().setActivationPolicy(platform::ActivationPolicy::Regular);
}

void InkoraPrintAppDelegate::applicationShouldHandleReopen(bool hasVisibleWindows) {
  if (hasVisibleWindows) return;
  bringApplicationToFront(window_.get());
}

// Asks the printing system to stop and waits for its end, so that jobs whose documents have
// arrived are printed and nothing of it runs while the process ends. It ends within a second
// whatever clients hold open; only a job that cannot be written yet (its queue folder unusable)
// keeps it longer, and then the wait ends after kPrinterStopWait.
void InkoraPrintAppDelegate::applicationWillTerminate() {
  const auto end = std::chrono::steady_clock::now() + kPrinterStopWait;
  // A system still starting is asked again once it runs.
  do printer_service_shutdown();
  while (!printer_service_wait_ended(50) && std::chrono::steady_clock::now() < end);
}
