// The application's window (a GtkWindow) and the plain view kind the window
// holds besides the web view. Main thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

typedef struct _GtkWidget GtkWidget;
typedef struct _GtkWindow GtkWindow;
typedef struct _GtkCssProvider GtkCssProvider;

namespace platform {

struct Color {
  double red = 0, green = 0, blue = 0, alpha = 1;  // each 0.0 to 1.0
};

struct Size {
  int width = 0, height = 0;
};

// A window's frame, its outer rectangle on the screen: x and y of its top-left
// corner (y grows downward), width and height.
struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Rect&) const = default;
};

// What a press needs to start a window move from it.
struct MouseEvent {
  unsigned button = 1;
  int xRoot = 0, yRoot = 0;
  std::uint32_t time = 0;
};

// A plain area that receives mouse presses.
class View {
 public:
  View();
  virtual ~View();
  View(const View&) = delete;
  View& operator=(const View&) = delete;

  virtual void mouseDown(const MouseEvent& event) { (void)event; }
  GtkWidget* widget() const { return widget_; }

 private:
  GtkWidget* widget_;
};

// Told of the window's events; both default to nothing.
class WindowDelegate {
 public:
  virtual ~WindowDelegate() = default;
  virtual void windowWillClose() {}
  virtual void windowDidBecomeKey() {}
};

class Window {
 public:
  // A window whose content area is contentSize; hidden until ordered front.
  explicit Window(Size contentSize);
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  void setTitle(const std::string& title);
  // Without the window manager's title bar: the content area reaches the top
  // of the window, where the caller lays its own strip. Before the window is shown.
  void setTitlebarAppearsTransparent(bool transparent);
  // The window's own background.
  void setBackgroundColor(const Color& color);
  // The background of the content view: the content area, which shows in the
  // title strip, and its main view where that leaves its own background
  // transparent (a web view paints it behind a transparent page).
  void setContentBackgroundColor(const Color& color);
  // Equal minimum and maximum sizes keep the user from resizing the window.
  void setMinSize(Size size);
  void setMaxSize(Size size);
  // Not released when closed: closing only hides the window, and it can be shown again.
  void setReleasedWhenClosed(bool released);
  void setDelegate(WindowDelegate* delegate) { delegate_ = delegate; }

  // The content area holds views in the order added, later ones in front; the
  // first is its main view.
  void addSubview(GtkWidget* view);
  // The first view fills the content below a top strip of stripHeight; the
  // second fills that strip.
  void layoutBelowStrip(GtkWidget* below, GtkWidget* strip, int stripHeight);
  // Puts small close and minimise buttons at the strip's leading edge; close
  // acts as the window manager's close does.
  void addWindowButtons(GtkWidget* strip);

  void center();
  // The frame now (the last one asked for while the window is hidden).
  Rect frame() const;
  // Moves and resizes the window at once to the frame as given (not fitted to
  // the screen), within the minimum and maximum sizes in force.
  void setFrame(const Rect& frame);
  // Shows the window (unminimised) in front and gives it the focus, with the
  // application's presentation time so that the window manager raises it.
  void makeKeyAndOrderFront();
  bool isVisible() const;
  // Starts moving the window by the pointer, from the press given.
  void performWindowDrag(const MouseEvent& event);

  GtkWindow* gtkWindow() const;

 private:
  void applyGeometry();
  void applyContentColorToMainView();

  GtkWidget* window_;
  GtkWidget* content_;
  GtkCssProvider* css_ = nullptr;
  GtkCssProvider* contentCss_ = nullptr;
  GtkWidget* mainView_ = nullptr;
  std::optional<Color> contentColor_;
  GtkCssProvider* buttonCss_ = nullptr;
  Size minSize_, maxSize_;
  bool releasedWhenClosed_ = true;
  WindowDelegate* delegate_ = nullptr;
};

}  // namespace platform
