#include "core/utf8.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <utility>

namespace {

const std::string kReplacement = "\xEF\xBF\xBD";

struct Case {
  std::string input;
  bool valid;
  std::string replaced;  // by validUtf8
  std::string escaped;   // by escapedUtf8
};

TEST(Utf8, IllFormedSequencesAreFoundReplacedAndEscaped) {
  const std::string R = kReplacement;
  const Case cases[] = {
      {"", true, "", ""},
      {"plain.pdf", true, "plain.pdf", "plain.pdf"},
      {"Büro 日本 𝄞", true, "Büro 日本 𝄞", "Büro 日本 𝄞"},
      {"a\\b", true, "a\\b", "a\\\\b"},
      {"\xEF\xBF\xBD", true, R, "\xEF\xBF\xBD"},             // U+FFFD itself
      {"\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},  // U+10FFFF
      {"bad\xFF.pdf", false, "bad" + R + ".pdf", "bad\\xFF.pdf"},
      {"\x80x", false, R + "x", "\\x80x"},                    // a lone continuation byte
      {"\xC0\xAF", false, R + R, "\\xC0\\xAF"},               // overlong "/"
      {"\xE0\x80\x80", false, R + R + R, "\\xE0\\x80\\x80"},  // overlong NUL
      {"\xED\xA0\x80", false, R + R + R, "\\xED\\xA0\\x80"},  // a surrogate
      {"\xF4\x90\x80\x80", false, R + R + R + R, "\\xF4\\x90\\x80\\x80"},  // above U+10FFFF
      {"\xF5", false, R, "\\xF5"},
      {"end\xE2\x82", false, "end" + R, "end\\xE2\\x82"},     // cut short: one replacement
      {"\xF0\x9F\x98x", false, R + "x", "\\xF0\\x9F\\x98x"},
      {"\xE2\x28\xA1", false, R + "(" + R, "\\xE2(\\xA1"},
      {std::string("nul\0ok", 6), true, std::string("nul\0ok", 6), std::string("nul\0ok", 6)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(core::escapedUtf8(c.input));
    EXPECT_EQ(core::isValidUtf8(c.input), c.valid);
    EXPECT_EQ(core::validUtf8(c.input), c.replaced);
    EXPECT_TRUE(core::isValidUtf8(core::validUtf8(c.input)));
    EXPECT_EQ(core::escapedUtf8(c.input), c.escaped);
    // Another replacement stands where U+FFFD would.
    std::string underscored = c.replaced;
    if (!c.valid)
      for (size_t at; (at = underscored.find(R)) != std::string::npos;) underscored.replace(at, R.size(), "_");
    EXPECT_EQ(core::validUtf8(c.input, "_"), underscored);
    EXPECT_TRUE(core::isValidUtf8(core::escapedUtf8(c.input)));
  }
}

// The length at each start: well-formed sequences by their length, the rest 0,
// a sequence cut short by the end of the text too.
TEST(Utf8, SequenceLengthAtEachStart) {
  const std::string text = "a\xC3\xBC\xE6\x97\xA5\xF0\x9D\x84\x9E\xED\xA0\x80\xC0\xAF\x80\xE2\x82";
  const std::pair<size_t, size_t> expected[] = {{0, 1},  {1, 2},  {3, 3},  {6, 4},
                                                {10, 0}, {13, 0}, {15, 0}, {16, 0}, {17, 0}};
  for (const auto& [at, length] : expected) EXPECT_EQ(core::utf8SequenceLength(text, at), length) << at;
}

// Agrees with GLib's validator on every short byte string that matters: all
// pairs, every lead byte of three- and four-byte forms with all next bytes.
TEST(Utf8, AgreesWithGLibAndAlwaysGivesValidText) {
  auto check = [](const std::string& text) {
    bool glib = g_utf8_validate_len(text.data(), text.size(), nullptr);
    if (core::isValidUtf8(text) != glib) return false;
    return core::isValidUtf8(core::validUtf8(text)) && core::isValidUtf8(core::escapedUtf8(text));
  };
  for (int a = 1; a < 256; ++a) {
    for (int b = 1; b < 256; ++b) {
      std::string pair{static_cast<char>(a), static_cast<char>(b)};
      ASSERT_TRUE(check(pair)) << a << " " << b;
      if (a < 0xE0) continue;
      for (int c = 1; c < 256; ++c) {
        ASSERT_TRUE(check(pair + static_cast<char>(c))) << a << " " << b << " " << c;
        if (a < 0xF0) continue;
        for (char d : {'\x80', '\xBF', 'A'}) {
          ASSERT_TRUE(check(pair + static_cast<char>(c) + d)) << a << " " << b << " " << c;
        }
      }
    }
  }
}

}  // namespace
