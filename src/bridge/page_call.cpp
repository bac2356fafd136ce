/*
 * Builds page expressions by filling "%s" slots and queues their evaluation on the main thread
 * through a weak web-view reference, so a destroyed view is skipped.
 */
#include "bridge/page_call.h"

#include "bridge/page_text.h"
#include "core/utf8.h"
#include "platform/dispatch.h"

#include <utility>

namespace bridge {

void callPage(std::weak_ptr<platform::WebView> webView, std::string expression,
              platform::JavaScriptCompletion completion) {
  // Checking first lets a valid expression be moved into the task without being rebuilt.
  if (!core::isValidUtf8(expression)) expression = core::validUtf8(expression);
  platform::mainQueueAsync([webView = std::move(webView), expression = std::move(expression),
                            completion = std::move(completion)]() mutable {
    if (auto view = webView.lock()) view->evaluateJavaScript(expression, std::move(completion));
  });
}

std::string pageExpression(std::string_view format, std::initializer_list<std::string_view> texts) {
  std::string out;
  auto text = texts.begin();
  for (size_t at = 0; at < format.size();) {
    size_t slot = format.find("%s", at);
    // Slots beyond the last text stay as a literal "%s", and texts beyond the last slot are
    // ignored.
    if (slot == std::string_view::npos || text == texts.end()) {
      out += format.substr(at);
      break;
    }
    out += format.substr(at, slot - at);
    out += *text++;
    at = slot + 2;
  }
  // Sanitised after assembly, so the bytes of the format and of the texts both come out valid
  // UTF-8.
  return core::validUtf8(out);
}

std::string pageExpressionOfLiterals(std::string_view format,
                                     std::initializer_list<std::optional<std::string_view>> values) {
  // The exact final length, summed from each literal's length, so the reserve below keeps out from
  // reallocating while it is filled.
  std::size_t length = format.size();
  for (const std::optional<std::string_view>& value : values) length += jsonStringLiteralLength(value);
  std::string out;
  out.reserve(length);
  auto value = values.begin();
  for (size_t at = 0; at < format.size();) {
    size_t slot = format.find("%s", at);
    if (slot == std::string_view::npos || value == values.end()) {
      out += format.substr(at);
      break;
    }
    out += format.substr(at, slot - at);
    appendJsonStringLiteral(out, *value++);
    at = slot + 2;
  }
  return out;
}

}  // namespace bridge
