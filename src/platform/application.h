// The application object: a single-instance GtkApplication over the session
// bus. The first start's command line is the launch; a later start hands its
// arguments to the running instance: with URLs they are opened, without any
// it is a reopen. Shutdown is termination. Main thread only.
#pragma once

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
  // A later start without URLs.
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
  void terminate();

 private:
  Application() = default;
  void applyPolicy(GtkApplication* app);
  static int onCommandLine(GApplication* app, GApplicationCommandLine* commandLine, void* data);
  static void onWindowAdded(GtkApplication* app, GtkWindow* window, void* data);

  GtkApplication* app_ = nullptr;
  ApplicationDelegate* delegate_ = nullptr;
  ActivationPolicy policy_ = ActivationPolicy::Regular;
  bool launched_ = false;
};

// Arguments of a later start that count as URLs: "scheme:" with a scheme of
// RFC 3986 letters, at least two characters long (so no drive-letter paths).
std::vector<std::string> urlArguments(const std::vector<std::string>& arguments);

}  // namespace platform
