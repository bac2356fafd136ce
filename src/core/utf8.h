// UTF-8 checks for outside bytes (file names, page texts) that must become text.
#pragma once

#include <string>
#include <string_view>

namespace core {

bool isValidUtf8(std::string_view text);

// The text with each ill-formed sequence (its longest start that could still
// have been well formed, at least one byte) replaced by U+FFFD, as decoders do,
// or by the replacement given.
std::string validUtf8(std::string_view text, std::string_view replacement = "\xEF\xBF\xBD");

// The text for a log line: well-formed sequences kept, a backslash doubled,
// every byte of an ill-formed sequence written as \xHH.
std::string escapedUtf8(std::string_view text);

}  // namespace core
