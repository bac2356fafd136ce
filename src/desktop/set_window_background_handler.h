// "setWindowBackground": sets the background of the window and of its content
// view to a colour given as "#RRGGBB"; the page gets no answer.
#pragma once

#include "platform/script_message_handler.h"
#include "platform/window.h"

#include <memory>
#include <optional>
#include <string>

class SetWindowBackgroundHandler : public platform::ScriptMessageHandler,
                                   public std::enable_shared_from_this<SetWindowBackgroundHandler> {
 public:
  // Create with std::make_shared: the queued task keeps its handler alive.
  void didReceiveScriptMessage(const platform::ScriptValue& body) override;

  // The colour of a body text: at least 7 UTF-16 code units; the first unit
  // dropped whatever it is; a hexadecimal number scanned from the rest; its low
  // 24 bits as red, green and blue. None when the text is shorter or holds no number.
  static std::optional<platform::Color> colorForText(const std::string& text);

  std::weak_ptr<platform::Window> window() const { return _window; }
  void setWindow(std::weak_ptr<platform::Window> window) { _window = std::move(window); }

 private:
  std::weak_ptr<platform::Window> _window;
};
