/*
 * Checks the text scanners. scanHexInt reads hexadecimal digits after leading whitespace and an
 * optional 0x, stops at the first other character, and gives 0xFFFFFFFF for values past 32 bits.
 * utf16FromUtf8 turns UTF-8 into UTF-16 code units and puts U+FFFD where bytes cannot be decoded.
 */
#include "platform/scanner.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ScanHexInt, DigitsAfterSpaceAndPrefixUpToTheFirstOther) {
  struct Case {
    std::u16string text;
    bool found;
    std::uint32_t value;
  };
  // 100000000 has nine digits, which is past 32 bits, so it reads as 0xFFFFFFFF. For 0x0x1, one
  // prefix is skipped, the digit 0 is read, and scanning stops at the second x.
  const Case cases[] = {
      {u"ff", true, 0xFF},       {u"  \n\tff", true, 0xFF}, {u"ffzz", true, 0xFF},   {u"0x", false, 0},
      {u"0", true, 0},           {u"x1", false, 0},         {u"", false, 0},        {u" ", false, 0},
      {u"FFFFFFFF", true, 0xFFFFFFFF}, {u"100000000", true, 0xFFFFFFFF}, {u"0x0x1", true, 0},
  };
  for (const Case& c : cases) {
    // The value starts at 12345, so a success that left it untouched would show.
    std::uint32_t value = 12345;
    EXPECT_EQ(platform::scanHexInt(c.text, &value), c.found) << std::string(c.text.begin(), c.text.end());
    if (c.found) {
      EXPECT_EQ(value, c.value);
    }
  }
}

TEST(Utf16FromUtf8, CodeUnitsOfEachPlane) {
  EXPECT_EQ(platform::utf16FromUtf8("a\u00E9\u20AC\U0001F3A8"), u"a\u00E9\u20AC\U0001F3A8");
  EXPECT_EQ(platform::utf16FromUtf8(std::string("a\xFF" "b", 3)), u"a\uFFFDb");
  // The truncated three-byte sequence gives one replacement character for each of its two bytes.
  EXPECT_EQ(platform::utf16FromUtf8(std::string("\xE2\x82", 2)), u"\uFFFD\uFFFD");
}

}  // namespace
