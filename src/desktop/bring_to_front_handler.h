// "bringToFront": shows the window in front and makes the application the
// active one; the body is not read and the page gets no answer.
#pragma once

#include "platform/script_message_handler.h"
#include "platform/window.h"

#include <memory>

class BringToFrontHandler : public platform::ScriptMessageHandler,
                            public std::enable_shared_from_this<BringToFrontHandler> {
 public:
  // Create with std::make_shared: the queued task keeps its handler alive.
  void didReceiveScriptMessage(const platform::ScriptValue& body) override;

  std::weak_ptr<platform::Window> window() const { return _window; }
  void setWindow(std::weak_ptr<platform::Window> window) { _window = std::move(window); }

 private:
  std::weak_ptr<platform::Window> _window;
};

// On the main thread: the application listed in the taskbar again, the window
// (when there is one) shown in front, and the application made the active one.
void bringApplicationToFront(platform::Window* window);
