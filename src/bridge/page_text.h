// Native text made ready to stand inside a JavaScript expression for the page.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace bridge {

// Texts and scripts for the page are always valid UTF-8 (the engine drops a
// script that is not): each ill-formed byte sequence becomes U+FFFD.

// For a single-quoted string literal of the page's scripts: backslash doubled
// first, then ' -> \', line feed -> \n, carriage return -> \r; nothing else changes.
std::string EscapeForJSSingleQuotes(const std::string& text);

// For a single-quoted string literal when the text holds no line breaks (an
// absolute URL): backslash doubled first, then ' -> \'; nothing else changes.
std::string escapeBackslashesAndSingleQuotes(const std::string& text);

// The text's JSON string literal, double quotes included: a one-element array
// written by the JSON writer (a solidus as \/), without its brackets. Also a
// JavaScript string literal. The bare word null for a missing text and for one
// that cannot be written (not valid UTF-8).
std::string jsonStringLiteral(const std::optional<std::string>& text);

// The length of that literal (4 for null), and the literal appended to OUT in
// one pass: a large reply is escaped straight into the expression that carries it.
std::size_t jsonStringLiteralLength(const std::optional<std::string_view>& text);
void appendJsonStringLiteral(std::string& out, const std::optional<std::string_view>& text);

}  // namespace bridge
