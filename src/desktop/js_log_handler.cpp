/*
 * Turns the body of a page log message into text and writes it to the application log with a
 * "[JS]" prefix.
 */
#include "desktop/js_log_handler.h"

#include "diagnostics/app_log.h"

std::string JSLogHandler::textForBody(const platform::ScriptValue& body) {
  if (body.kind == platform::ScriptValue::Kind::NoValue) return "<non-string JS log>";
  return body.text;
}

void JSLogHandler::didReceiveScriptMessage(const platform::ScriptValue& body) {
  std::string text = textForBody(body);
  // The text goes in as an argument and never as the format.
  AppLog("[JS] %s", text.c_str());
}
