/*
 * Classifies each UTF-8 sequence with sequenceAt, then builds the check, the replacement and the
 * log escaping on top of it. Every loop advances by the length sequenceAt reports, which is at
 * least one byte, so every loop ends.
 */
#include "core/utf8.h"

#include <cstddef>
#include <cstdio>

namespace core {

namespace {

struct Sequence {
  // For an ill-formed sequence, this covers the bytes before the first one that does not fit, at
  // least the lead, so the byte that does not fit starts the next sequence.
  std::size_t length;
  bool wellFormed;
};

// The sequence that starts at AT, by the table of well-formed UTF-8 byte
// sequences: no overlong forms, no surrogates, nothing above U+10FFFF.
Sequence sequenceAt(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  if (lead < 0x80) return {1, true};
  std::size_t continuations = 0;
  // E0 80 80 is rejected at its second byte, because after E0 the first continuation must be A0 to
  // BF; the 80 bytes that follow are then taken one at a time.
  unsigned char low = 0x80, high = 0xBF;  // range of the first continuation byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    continuations = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    continuations = 2;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    continuations = 3;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    // C0, C1, F5 to FF and stray continuation bytes from 80 to BF never start a sequence.
    return {1, false};
  }
  for (std::size_t n = 1; n <= continuations; ++n) {
    // A sequence cut short by the end of the text: E2 82 as the last two bytes gives length 2, ill
    // formed.
    if (at + n >= text.size()) return {n, false};
    const auto byte = static_cast<unsigned char>(text[at + n]);
    const bool fits = n == 1 ? byte >= low && byte <= high : byte >= 0x80 && byte <= 0xBF;
    if (!fits) return {n, false};
  }
  return {continuations + 1, true};
}

}  // namespace

std::size_t utf8SequenceLength(std::string_view text, std::size_t at) {
  Sequence sequence = sequenceAt(text, at);
  return sequence.wellFormed ? sequence.length : 0;
}

bool isValidUtf8(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    std::size_t length = utf8SequenceLength(text, at);
    if (length == 0) return false;
    at += length;
  }
  return true;
}

std::string validUtf8(std::string_view text, std::string_view replacement) {
  if (isValidUtf8(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  for (std::size_t at = 0; at < text.size();) {
    Sequence sequence = sequenceAt(text, at);
    if (sequence.wellFormed) out.append(text.substr(at, sequence.length));
    else out += replacement;
    at += sequence.length;
  }
  return out;
}

std::string escapedUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (std::size_t at = 0; at < text.size();) {
    Sequence sequence = sequenceAt(text, at);
    if (sequence.wellFormed) {
      // Doubling the backslash keeps a literal "\x" in the text apart from an escaped byte.
      if (text[at] == '\\') out += '\\';
      out.append(text.substr(at, sequence.length));
    } else {
      for (std::size_t i = 0; i < sequence.length; ++i) {
        char hex[5];
        // Five bytes hold "\xHH" and its terminator.
        std::snprintf(hex, sizeof hex, "\\x%02X", static_cast<unsigned char>(text[at + i]));
        out += hex;
      }
    }
    at += sequence.length;
  }
  return out;
}

}  // namespace core
