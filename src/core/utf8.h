// UTF-8 checks for outside bytes (file names, page texts) that must become text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace core {

bool isValidUtf8(std::string_view text);

// Length of the well-formed sequence that starts at AT (below text.size()),
// or 0 when it is ill-formed. Allocates nothing, so a signal handler may call it.
std::size_t utf8SequenceLength(std::string_view text, std::size_t at);

// The text with each ill-formed sequence (its longest start that could still
// have been well formed, at least one byte) replaced by U+FFFD, as decoders do,
// or by the replacement given.
std::string validUtf8(std::string_view text, std::string_view replacement = "\xEF\xBF\xBD");

// The text for a log line: well-formed sequences kept, a backslash doubled,
// every byte of an ill-formed sequence written as \xHH.
std::string escapedUtf8(std::string_view text);

}  // namespace core
