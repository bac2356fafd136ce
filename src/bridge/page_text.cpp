#include "bridge/page_text.h"

#include "core/utf8.h"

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

namespace {

// The JSON writer's escapes, and a solidus as \/; other bytes stand as they are.
const char* shortEscape(unsigned char c) {
  switch (c) {
    case '"': return "\\\"";
    case '\\': return "\\\\";
    case '/': return "\\/";
    case '\b': return "\\b";
    case '\f': return "\\f";
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\t': return "\\t";
    default: return nullptr;
  }
}

std::size_t escapedLength(unsigned char c) {
  if (shortEscape(c)) return 2;
  return c < 0x20 ? 6 : 1;  // \u00XX
}

}  // namespace

std::size_t jsonStringLiteralLength(const std::optional<std::string_view>& text) {
  if (!text || !core::isValidUtf8(*text)) return 4;
  std::size_t length = 2;
  for (unsigned char c : *text) length += escapedLength(c);
  return length;
}

void appendJsonStringLiteral(std::string& out, const std::optional<std::string_view>& text) {
  if (!text || !core::isValidUtf8(*text)) {
    out += "null";
    return;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (unsigned char c : *text) {
    if (const char* escape = shortEscape(c)) {
      out += escape;
    } else if (c < 0x20) {
      const char unicode[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(unicode, sizeof unicode);
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

std::string jsonStringLiteral(const std::optional<std::string>& text) {
  std::optional<std::string_view> view;
  if (text) view = *text;
  std::string out;
  out.reserve(jsonStringLiteralLength(view));
  appendJsonStringLiteral(out, view);
  return out;
}

}  // namespace bridge
