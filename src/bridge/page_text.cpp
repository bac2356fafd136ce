#include "bridge/page_text.h"

#include "core/utf8.h"
#include "platform/json.h"

namespace bridge {

namespace {

// One pass gives the same result as the replacements in their order: only the
// backslashes already in the text are doubled.
std::string escapeForSingleQuotes(const std::string& text, bool lineBreaks) {
  std::string out;
  out.reserve(text.size() + 8);
  // The replacements touch only ASCII, so they cannot break a sequence.
  for (char c : core::validUtf8(text)) {
    if (c == '\\') out += "\\\\";
    else if (c == '\'') out += "\\'";
    else if (lineBreaks && c == '\n') out += "\\n";
    else if (lineBreaks && c == '\r') out += "\\r";
    else out += c;
  }
  return out;
}

}  // namespace

std::string EscapeForJSSingleQuotes(const std::string& text) { return escapeForSingleQuotes(text, true); }

std::string escapeBackslashesAndSingleQuotes(const std::string& text) { return escapeForSingleQuotes(text, false); }

std::string jsonStringLiteral(const std::optional<std::string>& text) {
  if (!text) return "null";
  std::optional<std::string> array = platform::jsonWrite(nlohmann::json::array({*text}));
  if (!array || array->size() < 2) return "null";
  return array->substr(1, array->size() - 2);
}

}  // namespace bridge
