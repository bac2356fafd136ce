/*
 * Turns text into what the platform's readers use: scanHexInt reads a leading hexadecimal number
 * from UTF-16 text, and utf16FromUtf8 turns UTF-8 bytes into UTF-16 code units. The two share only
 * the small character tests below and keep no state.
 */
#include "platform/scanner.h"

namespace platform {

namespace {

bool isWhiteSpace(char16_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

int hexDigit(char16_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool scanHexInt(std::u16string_view text, std::uint32_t* value) {
  size_t at = 0;
  while (at < text.size() && isWhiteSpace(text[at])) ++at;
  // The prefix is skipped only when both its characters are there, so "0x" alone then fails on the
  // next line for want of a digit.
  if (at + 1 < text.size() && text[at] == '0' && (text[at + 1] == 'x' || text[at + 1] == 'X')) at += 2;
  if (at >= text.size() || hexDigit(text[at]) < 0) return false;
  std::uint64_t number = 0;
  for (; at < text.size() && hexDigit(text[at]) >= 0; ++at) {
    number = number * 16 + static_cast<std::uint64_t>(hexDigit(text[at]));
    // Capping at one past UINT32_MAX keeps long digit runs from overflowing 64 bits while still
    // marking the number too large: "1FFFFFFFF" reads as 0xFFFFFFFF.
    if (number > UINT32_MAX) number = static_cast<std::uint64_t>(UINT32_MAX) + 1;  // stays too large
  }
  if (value) *value = number > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(number);
  return true;
}

std::u16string utf16FromUtf8(std::string_view utf8) {
  std::u16string out;
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size();) {
    unsigned char lead = static_cast<unsigned char>(utf8[i]);
    // A continuation byte or a lead of 0xF8 and above gives length 0, which the validity check
    // below turns into U+FFFD.
    size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
    char32_t code = length == 1 ? lead : length == 2 ? lead & 0x1F : length == 3 ? lead & 0x0F : lead & 0x07;
    bool valid = length > 0 && i + length <= utf8.size();
    for (size_t k = 1; valid && k < length; ++k) {
      unsigned char next = static_cast<unsigned char>(utf8[i + k]);
      valid = (next & 0xC0) == 0x80;
      code = (code << 6) | (next & 0x3F);
    }
    if (valid && code > 0x10FFFF) valid = false;
    if (!valid) {
      out.push_back(0xFFFD);
      // Only the bad lead byte is skipped, so the bytes after it are read again as the start of
      // the next character.
      ++i;
      continue;
    }
    i += length;
    // A code point above U+FFFF becomes a surrogate pair: U+1F600 minus 0x10000 is 0xF600, giving
    // 0xD83D and 0xDE00.
    if (code >= 0x10000) {
      code -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (code >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (code & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(code));
    }
  }
  return out;
}

}  // namespace platform
