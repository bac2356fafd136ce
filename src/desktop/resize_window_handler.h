// "resizeWindow": gives the window the fixed size of one of the page's layouts,
// its top-left corner kept and the size pinned; the page gets no answer.
#pragma once

#include "platform/script_message_handler.h"
#include "platform/window.h"

#include <memory>
#include <string>

class ResizeWindowHandler : public platform::ScriptMessageHandler,
                            public std::enable_shared_from_this<ResizeWindowHandler> {
 public:
  // Create with std::make_shared: the queued task keeps its handler alive.
  void didReceiveScriptMessage(const platform::ScriptValue& body) override;

  // The layout's frame size; the names are compared exactly.
  static platform::Size sizeForLayout(const std::string& layout);
  // The frame of that size whose top-left corner is the current one's.
  static platform::Rect frameForSize(const platform::Rect& current, platform::Size size);

  std::weak_ptr<platform::Window> window() const { return _window; }
  void setWindow(std::weak_ptr<platform::Window> window) { _window = std::move(window); }

 private:
  std::weak_ptr<platform::Window> _window;
};
