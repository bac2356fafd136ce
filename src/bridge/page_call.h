// Calling the page: every answer to the page is an expression evaluated on the
// web view on the main thread, after the handler that made it has returned.
//
//   bridge::callPage(webView_, bridge::pageExpression(
//       "window.inkora && window.inkora._onSomething('%s')", {bridge::EscapeForJSSingleQuotes(text)}));
#pragma once

#include "platform/web_view.h"

#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace bridge {

// Queues the expression on the main queue, also when already on the main
// thread; there the web view is read and, while it still exists, the expression
// is evaluated. A completion, when given, then runs there with the evaluation's
// outcome (never when the web view was gone); without one, result and script
// errors are ignored. An expression that is not valid UTF-8 goes with U+FFFD
// for each ill-formed sequence; a valid one is moved, never copied. Any thread.
void callPage(std::weak_ptr<platform::WebView> webView, std::string expression,
              platform::JavaScriptCompletion completion = {});

// The format with its "%s" slots filled in order by the texts, which the caller
// has made ready for where they stand (page_text.h). Nothing else of the
// format is read, so a text may hold any byte; the result is valid UTF-8
// (U+FFFD for each ill-formed sequence).
std::string pageExpression(std::string_view format, std::initializer_list<std::string_view> texts);

// The format (ASCII) with its "%s" slots filled in order by the JSON string
// literals of the values (page_text.h; null for a missing one), written in one
// pass into a buffer of the final size: however large a reply, it is neither
// copied nor escaped twice on its way to the page.
std::string pageExpressionOfLiterals(std::string_view format,
                                     std::initializer_list<std::optional<std::string_view>> values);

}  // namespace bridge
