#include "bridge/js_escape.h"

std::string EscapeForJSSingleQuotes(const std::string& text) {
  // One pass gives the same result as the four replacements in their order:
  // only the backslashes already in the text are doubled.
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\'': out += "\\'"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}
