// The application object: a single-instance GtkApplication over the session
// bus. The first start's command line is the launch (its URLs are opened right
// after); a later start hands its arguments to the running instance: with URLs
// they are opened, without any it is a reopen. Shutdown is termination: the
// Quit action (Ctrl+Q), the end of the session (the session manager's stop, the
// session bus going away) and SIGTERM, SIGINT and SIGHUP all end the
// application through it. Main thread only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

typedef struct _GtkApplication GtkApplication;
typedef struct _GApplication GApplication;
typedef struct _GApplicationCommandLine GApplicationCommandLine;
typedef struct _GtkWindow GtkWindow;

namespace platform {

class Window;

class ApplicationDelegate {
 public:
  virtual ~ApplicationDelegate() = default;
  // Once, when the first start has finished launching.
  virtual void applicationDidFinishLaunching() = 0;
  // A later start with arguments that are URLs ("scheme:..."), in their order.
  virtual void openURLs(const std::vector<std::string>& urls) { (void)urls; }
  // A later start without URLs; a window counts as visible when it is shown and
  // not minimised.
  virtual void applicationShouldHandleReopen(bool hasVisibleWindows) { (void)hasVisibleWindows; }
  // The application is about to quit.
  virtual void applicationWillTerminate() {}
};

enum class ActivationPolicy {
  Regular,    // listed in the taskbar, with the application's Quit action (Ctrl+Q)
  Accessory,  // skip-taskbar and skip-pager; the process and its page keep running
};

class Application {
 public:
  static Application& shared();

  // The delegate is not owned; it must outlive run().
  void setDelegate(ApplicationDelegate* delegate) { delegate_ = delegate; }
  ApplicationDelegate* delegate() const { return delegate_; }

  // Runs until the application quits; the arguments go unchanged to the
  // application, which never rejects an argument it does not know.
  int run(int argc, char** argv);

  // The window belongs to the application from now on (its policy applies).
  void addWindow(Window& window);
  void setActivationPolicy(ActivationPolicy policy);
  ActivationPolicy activationPolicy() const { return policy_; }
  // Brings the application's shown windows in front of other applications'
  // and gives them the focus, with the user time of presentationTime().
  void activateIgnoringOtherApps();
  // Ends the application: open alerts are closed, the delegate hears
  // applicationWillTerminate() and run() returns.
  void terminate();

  // The user time with which a window is put in front now, so that the window
  // manager raises it: while a start is handled, the time its startup id
  // carries; otherwise the display server's current time.
  std::uint32_t presentationTime(GtkWindow* window) const;
  // The startup id of the start being handled; empty when there is none.
  const std::string& startupId() const { return startupId_; }

 private:
  Application() = default;
  void applyPolicy(GtkApplication* app);
  static int onCommandLine(GApplication* app, GApplicationCommandLine* commandLine, void* data);
  static void onWindowAdded(GtkApplication* app, GtkWindow* window, void* data);

  GtkApplication* app_ = nullptr;
  ApplicationDelegate* delegate_ = nullptr;
  ActivationPolicy policy_ = ActivationPolicy::Regular;
  bool launched_ = false;
  std::string startupId_;
};

// The time that a startup id carries ("..._TIME<number>"), or 0 when it has none.
std::uint32_t startupIdTime(const std::string& startupId);

// Arguments of a start that count as URLs: "scheme:" with a scheme of
// RFC 3986 letters, at least two characters long (so no drive-letter paths).
std::vector<std::string> urlArguments(const std::vector<std::string>& arguments);

}  // namespace platform
