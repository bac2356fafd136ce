// The platform's text scanner, for what the Parts read with it: a hexadecimal
// number at the start of a text (NSScanner's scanHexInt:).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

// Skips white space and line breaks (Unicode White_Space), then an optional
// "0x" or "0X", then reads hexadecimal digits (0-9, a-f, A-F) up to the first
// character that is not one. At least one digit must be there, else false. A
// value beyond 32 bits reads as 0xFFFFFFFF. The text is UTF-16 code units.
bool scanHexInt(std::u16string_view text, std::uint32_t* value);

// The UTF-16 code units of valid UTF-8 text (a malformed byte counts as U+FFFD).
std::u16string utf16FromUtf8(std::string_view utf8);

}  // namespace platform
