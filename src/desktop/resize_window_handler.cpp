#include "desktop/resize_window_handler.h"

#include "platform/dispatch.h"

platform::Size ResizeWindowHandler::sizeForLayout(const std::string& layout) {
  if (layout == "home-with-banner") return {514, 498};
  if (layout == "home") return {514, 414};
  return {424, 414};
}

// Screen y grows downward here, so keeping the top edge keeps y.
platform::Rect ResizeWindowHandler::frameForSize(const platform::Rect& current, platform::Size size) {
  return {current.x, current.y, size.width, size.height};
}

void ResizeWindowHandler::didReceiveScriptMessage(const platform::ScriptValue& body) {
  if (!body.isString()) return;
  platform::Size size = sizeForLayout(body.text);
  platform::mainQueueAsync([self = shared_from_this(), size] {
    std::shared_ptr<platform::Window> window = self->window().lock();
    if (!window) return;
    platform::Rect frame = frameForSize(window->frame(), size);
    window->setMinSize(size);
    window->setMaxSize(size);
    // Not animated: the size is pinned to the new one before the frame changes,
    // so there are no sizes in between to show; the frame is exact at once.
    window->setFrame(frame);
  });
}
