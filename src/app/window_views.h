// The two views of the window.
#pragma once

#include "platform/gtk_web_view.h"
#include "platform/window.h"

#include <memory>

// The page's web view; it never shows a context menu.
class NoMenuWebView : public platform::GtkWebView {
 public:
  using platform::GtkWebView::GtkWebView;
  bool menuForEvent() override { return false; }
};

// The strip along the top of the window by which the window is dragged.
class DraggableTitleView : public platform::View {
 public:
  explicit DraggableTitleView(std::weak_ptr<platform::Window> window) : window_(std::move(window)) {}
  // Hands the press to the window's drag and does nothing else.
  void mouseDown(const platform::MouseEvent& event) override {
    if (auto window = window_.lock()) window->performWindowDrag(event);
  }

 private:
  std::weak_ptr<platform::Window> window_;
};
