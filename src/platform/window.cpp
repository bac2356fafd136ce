/*
 * Wraps GTK widgets for the application's window: a View is an event box that turns single presses
 * into MouseEvents, and a Window is a toplevel whose content is a GtkOverlay. The first view added
 * becomes the overlay's main child and later ones float above it. Colours go through CSS
 * providers, one per styled widget, and the content colour is also set on the main view when that
 * is a WebKit web view.
 */
#include "platform/window.h"

#include "platform/application.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace platform {

// The event box starts floating; sinking gives View a reference of its own, so the widget outlives
// removal from any container until the destructor releases it.
View::View() : widget_(gtk_event_box_new()) {
  g_object_ref_sink(widget_);
  // Without a visible window of its own the box paints no background, so whatever lies behind it
  // shows through.
  gtk_event_box_set_visible_window(GTK_EVENT_BOX(widget_), FALSE);
  // Without this mask button-press-event would not be delivered.
  gtk_widget_add_events(widget_, GDK_BUTTON_PRESS_MASK);
  g_signal_connect(widget_, "button-press-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEventButton* press, gpointer data) -> gboolean {
                     // Double and triple clicks arrive as separate event types and propagate
                     // unhandled; a single press is consumed.
                     if (press->type != GDK_BUTTON_PRESS) return FALSE;
                     MouseEvent event;
                     event.button = press->button;
                     // Root coordinates are rounded to whole pixels, so 100.6 becomes 101.
                     event.xRoot = static_cast<int>(std::lround(press->x_root));
                     event.yRoot = static_cast<int>(std::lround(press->y_root));
                     event.time = press->time;
                     static_cast<View*>(data)->mouseDown(event);
                     return TRUE;
                   }),
                   this);
  gtk_widget_show(widget_);
}

View::~View() {
  // Disconnecting first keeps a press that arrives while another owner still holds the widget from
  // reaching a destroyed View.
  g_signal_handlers_disconnect_by_data(widget_, this);
  g_object_unref(widget_);
}

Window::Window(Size contentSize) : window_(gtk_window_new(GTK_WINDOW_TOPLEVEL)), content_(gtk_overlay_new()) {
  // Adds the Window's own reference to the toplevel, released only after gtk_widget_destroy in the
  // destructor.
  g_object_ref_sink(window_);
  gtk_window_set_default_size(GTK_WINDOW(window_), contentSize.width, contentSize.height);
  gtk_container_add(GTK_CONTAINER(window_), content_);
  gtk_widget_show(content_);
  // The delegate hears every close request; FALSE lets GTK destroy the window, while TRUE after
  // hiding keeps it to be shown again.
  g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget* widget, GdkEvent*, gpointer data) -> gboolean {
                     auto* self = static_cast<Window*>(data);
                     if (self->delegate_) self->delegate_->windowWillClose();
                     if (self->releasedWhenClosed_) return FALSE;
                     gtk_widget_hide(widget);
                     return TRUE;
                   }),
                   this);
  // is-active changes on gaining and losing focus alike; only gaining it is passed on.
  g_signal_connect(window_, "notify::is-active", G_CALLBACK(+[](GObject* object, GParamSpec*, gpointer data) {
                     auto* self = static_cast<Window*>(data);
                     if (self->delegate_ && gtk_window_is_active(GTK_WINDOW(object)))
                       self->delegate_->windowDidBecomeKey();
                   }),
                   this);
}

Window::~Window() {
  // Signals go first so that the destroy below calls back into no part of this object.
  g_signal_handlers_disconnect_by_data(window_, this);
  gtk_widget_destroy(window_);
  g_object_unref(window_);
  if (css_) g_object_unref(css_);
  if (contentCss_) g_object_unref(contentCss_);
  if (buttonCss_) g_object_unref(buttonCss_);
}

void Window::setTitle(const std::string& title) { gtk_window_set_title(GTK_WINDOW(window_), title.c_str()); }

void Window::setTitlebarAppearsTransparent(bool transparent) {
  gtk_window_set_decorated(GTK_WINDOW(window_), !transparent);
}

namespace {

// Maps 0.0 to 1.0 onto 0 to 255, clamped and rounded half away from zero: 0.5 gives 127.5, which
// becomes 128.
int channel(double value) { return static_cast<int>(std::lround(std::clamp(value, 0.0, 1.0) * 255.0)); }

// One provider per styled part, made on first use and then reloaded.
void applyBackground(GtkCssProvider*& provider, GtkWidget* widget, const char* selector, const Color& color) {
  char css[160];
  // For example "window { background-color: rgba(255, 128, 0, 0.500000); }", well within the
  // buffer for the short selectors used here.
  snprintf(css, sizeof css, "%s { background-color: rgba(%d, %d, %d, %.6f); }", selector, channel(color.red),
           channel(color.green), channel(color.blue), std::clamp(color.alpha, 0.0, 1.0));
  // The provider joins the widget's style context only once; each later call reloads its rules in
  // place.
  if (!provider) {
    provider = gtk_css_provider_new();
    gtk_style_context_add_provider(gtk_widget_get_style_context(widget), GTK_STYLE_PROVIDER(provider),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  }
  gtk_css_provider_load_from_data(provider, css, -1, nullptr);
}

}  // namespace

void Window::setBackgroundColor(const Color& color) { applyBackground(css_, window_, "window", color); }

void Window::setContentBackgroundColor(const Color& color) {
  // Kept so that a main view added later still gets the colour when addSubview applies it.
  contentColor_ = color;
  applyBackground(contentCss_, content_, "overlay", color);
  applyContentColorToMainView();
}

void Window::applyContentColorToMainView() {
  // Nothing happens until both a colour and a main view exist, and a main view that is not a web
  // view keeps only the overlay's CSS colour.
  if (!contentColor_ || !mainView_ || !WEBKIT_IS_WEB_VIEW(mainView_)) return;
  const Color& color = *contentColor_;
  GdkRGBA rgba{std::clamp(color.red, 0.0, 1.0), std::clamp(color.green, 0.0, 1.0), std::clamp(color.blue, 0.0, 1.0),
               std::clamp(color.alpha, 0.0, 1.0)};
  webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(mainView_), &rgba);
}

void Window::setMinSize(Size size) {
  minSize_ = size;
  applyGeometry();
}

void Window::setMaxSize(Size size) {
  maxSize_ = size;
  applyGeometry();
}

void Window::applyGeometry() {
  // Built afresh from both stored sizes each time, so setting one keeps the other in force. A size
  // counts as set when either side is positive: a minimum of 400 by 0 still sends a minimum hint
  // of 400 by 0.
  GdkGeometry geometry{};
  int hints = 0;
  if (minSize_.width > 0 || minSize_.height > 0) {
    geometry.min_width = minSize_.width;
    geometry.min_height = minSize_.height;
    hints |= GDK_HINT_MIN_SIZE;
  }
  if (maxSize_.width > 0 || maxSize_.height > 0) {
    geometry.max_width = maxSize_.width;
    geometry.max_height = maxSize_.height;
    hints |= GDK_HINT_MAX_SIZE;
  }
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &geometry, static_cast<GdkWindowHints>(hints));
}

void Window::setReleasedWhenClosed(bool released) { releasedWhenClosed_ = released; }

void Window::addSubview(GtkWidget* view) {
  // The first view becomes the overlay's main child, which gives the overlay its size; every later
  // one is laid over it.
  if (!mainView_) {
    gtk_container_add(GTK_CONTAINER(content_), view);
    mainView_ = view;
    applyContentColorToMainView();
  } else {
    gtk_overlay_add_overlay(GTK_OVERLAY(content_), view);
  }
  gtk_widget_show(view);
}

void Window::layoutBelowStrip(GtkWidget* below, GtkWidget* strip, int stripHeight) {
  // The main view is pushed down by the strip's height and fills the rest; the strip sits at the
  // top, as wide as the content and stripHeight tall (-1 leaves its width unrequested).
  gtk_widget_set_margin_top(below, stripHeight);
  gtk_widget_set_halign(below, GTK_ALIGN_FILL);
  gtk_widget_set_valign(below, GTK_ALIGN_FILL);
  gtk_widget_set_hexpand(below, TRUE);
  gtk_widget_set_vexpand(below, TRUE);
  gtk_widget_set_halign(strip, GTK_ALIGN_FILL);
  gtk_widget_set_valign(strip, GTK_ALIGN_START);
  gtk_widget_set_size_request(strip, -1, stripHeight);
}

namespace {

// Quiet grey dots that take their colour only under the pointer.
const char* kWindowButtonCss =
    "button.window-button { min-width: 10px; min-height: 10px; padding: 0; margin: 0;"
    "  border: 1px solid rgba(0, 0, 0, 0.10); border-radius: 50%; background: #DDE0E4;"
    "  box-shadow: none; outline: none; }"
    "button.window-button.close:hover { background: #FF5F57; }"
    "button.window-button.minimise:hover { background: #FEBC2E; }"
    "button.window-button.close:active { background: #E0443E; }"
    "button.window-button.minimise:active { background: #DEA123; }";

}  // namespace

void Window::addWindowButtons(GtkWidget* strip) {
  // One provider, loaded once, styles every window button.
  if (!buttonCss_) {
    buttonCss_ = gtk_css_provider_new();
    gtk_css_provider_load_from_data(buttonCss_, kWindowButtonCss, -1, nullptr);
  }
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
  gtk_widget_set_halign(box, GTK_ALIGN_START);
  gtk_widget_set_valign(box, GTK_ALIGN_CENTER);
  gtk_widget_set_margin_start(box, 10);
  struct ButtonKind {
    const char* styleClass;
    const char* tooltip;
    GCallback clicked;
  };
  // Each callback gets window_ as data; close goes through gtk_window_close, which emits
  // delete-event as the window manager's close does, so the delegate hears it and the hiding rule
  // applies.
  const ButtonKind kinds[] = {
      {"close", "Close", G_CALLBACK(+[](GtkButton*, gpointer window) { gtk_window_close(GTK_WINDOW(window)); })},
      {"minimise", "Minimise",
       G_CALLBACK(+[](GtkButton*, gpointer window) { gtk_window_iconify(GTK_WINDOW(window)); })},
  };
  for (const ButtonKind& kind : kinds) {
    GtkWidget* button = gtk_button_new();
    GtkStyleContext* style = gtk_widget_get_style_context(button);
    gtk_style_context_add_provider(style, GTK_STYLE_PROVIDER(buttonCss_), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    gtk_style_context_add_class(style, "window-button");
    gtk_style_context_add_class(style, kind.styleClass);
    gtk_widget_set_tooltip_text(button, kind.tooltip);
    // Clicking a button leaves the keyboard focus where it was.
    gtk_widget_set_can_focus(button, FALSE);
    g_signal_connect(button, "clicked", kind.clicked, window_);
    gtk_container_add(GTK_CONTAINER(box), button);
  }
  gtk_container_add(GTK_CONTAINER(strip), box);
  // The box and its buttons are new and hidden, so all of them are shown here.
  gtk_widget_show_all(box);
}

void Window::center() {
  GdkDisplay* display = gtk_widget_get_display(window_);
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  // Falls back to the first monitor when none is primary, and does nothing when there is no
  // monitor at all.
  if (!monitor) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return;
  GdkRectangle area;
  gdk_monitor_get_workarea(monitor, &area);
  int width = 0, height = 0;
  gtk_window_get_size(GTK_WINDOW(window_), &width, &height);
  // Centred in the work area: with area.x 0, area.width 1920 and a width of 800, x becomes (1920 -
  // 800) / 2 = 560.
  gtk_window_move(GTK_WINDOW(window_), area.x + (area.width - width) / 2, area.y + (area.height - height) / 2);
}

Rect Window::frame() const {
  Rect frame;
  gtk_window_get_position(GTK_WINDOW(window_), &frame.x, &frame.y);
  gtk_window_get_size(GTK_WINDOW(window_), &frame.width, &frame.height);
  return frame;
}

void Window::setFrame(const Rect& frame) {
  gtk_window_move(GTK_WINDOW(window_), frame.x, frame.y);
  gtk_window_resize(GTK_WINDOW(window_), frame.width, frame.height);
}

void Window::makeKeyAndOrderFront() {
  GtkWindow* window = GTK_WINDOW(window_);
  const Application& application = Application::shared();
  // The start that asked for the window: the desktop's launch feedback ends with it.
  if (!application.startupId().empty()) gtk_window_set_startup_id(window, application.startupId().c_str());
  gtk_window_present_with_time(window, application.presentationTime(window));
}

bool Window::isVisible() const { return gtk_widget_get_visible(window_); }

void Window::performWindowDrag(const MouseEvent& event) {
  // Passes the press's button, root position and time so that the window manager ties the drag to
  // that press.
  gtk_window_begin_move_drag(GTK_WINDOW(window_), static_cast<gint>(event.button), event.xRoot, event.yRoot,
                             event.time);
}

GtkWindow* Window::gtkWindow() const { return GTK_WINDOW(window_); }

}  // namespace platform
