/*
 * Parses a "#RRGGBB"-style body into a colour, then sets it on the window and its content view on
 * the main queue, if the window still exists.
 */
#include "desktop/set_window_background_handler.h"

#include "platform/dispatch.h"
#include "platform/scanner.h"

#include <cstdint>

namespace {

constexpr size_t kShortestColorText = 7;  // UTF-16 code units

}  // namespace

std::optional<platform::Color> SetWindowBackgroundHandler::colorForText(const std::string& text) {
  std::u16string units = platform::utf16FromUtf8(text);
  // The length is counted in UTF-16 units, so "#ABCDEF" passes at exactly seven.
  if (units.size() < kShortestColorText) return std::nullopt;
  std::uint32_t value = 0;
  if (!platform::scanHexInt(std::u16string_view(units).substr(1), &value)) return std::nullopt;
  // For "#1E90FF", the value 0x1E90FF gives red 30/255, green 144/255 and blue 255/255, fully
  // opaque.
  return platform::Color{((value >> 16) & 0xFF) / 255.0, ((value >> 8) & 0xFF) / 255.0, (value & 0xFF) / 255.0, 1.0};
}

void SetWindowBackgroundHandler::didReceiveScriptMessage(const platform::ScriptValue& body) {
  if (!body.isString()) return;
  std::optional<platform::Color> color = colorForText(body.text);
  if (!color) return;
  // The colour is captured by value, and the window is locked only when the task runs.
  platform::mainQueueAsync([self = shared_from_this(), color = *color] {
    std::shared_ptr<platform::Window> window = self->window().lock();
    if (!window) return;
    window->setBackgroundColor(color);
    window->setContentBackgroundColor(color);
  });
}
