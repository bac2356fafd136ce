// The raster line sums and the per-page ink accounting.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "printer/raster_callbacks.h"

namespace {

// Each entry is 255 times the number of set bits in its index: 0xA5 has four set bits, so 1020,
// and 255 has eight, so 2040.
TEST(InkAccounting, BitTable) {
  EXPECT_EQ(ink_bit_table[0], 0);
  EXPECT_EQ(ink_bit_table[1], 255);
  EXPECT_EQ(ink_bit_table[3], 510);
  EXPECT_EQ(ink_bit_table[0x80], 255);
  EXPECT_EQ(ink_bit_table[0xA5], 4 * 255);
  EXPECT_EQ(ink_bit_table[255], 2040);
}

// Each case runs one line through ink_add_line. Trailing bytes that do not fill a whole pixel are
// ignored, and a color space with no rule adds nothing.
TEST(InkAccounting, LineSumsByColorSpace) {
  struct Case {
    const char* what;
    unsigned space, bpp;
    std::vector<unsigned char> line;
    uint64_t c, m, y, k;
  };
  // Worked cases: gray adds 255 minus each byte. RGB {10,200,100} complements to 245, 55 and 155;
  // the smallest, 55, goes to black and is taken from each, leaving 190, 0 and 100. 1-bit black
  // counts bits through the table (2040+0+255). 8-bit black adds the bytes as they are (255+16).
  const Case cases[] = {
      {"sGray white", CUPS_CSPACE_SW, 8, {255, 255}, 0, 0, 0, 0},
      {"sGray black", CUPS_CSPACE_SW, 8, {0, 0, 0}, 0, 0, 0, 765},
      {"Gray mixed", CUPS_CSPACE_W, 8, {200, 55}, 0, 0, 0, 255},
      {"sRGB black", CUPS_CSPACE_SRGB, 24, {0, 0, 0}, 0, 0, 0, 255},
      {"sRGB red", CUPS_CSPACE_SRGB, 24, {255, 0, 0}, 0, 255, 255, 0},
      {"RGB mixed", CUPS_CSPACE_RGB, 24, {10, 200, 100}, 190, 0, 100, 55},
      {"AdobeRGB leftover bytes", CUPS_CSPACE_ADOBERGB, 24, {255, 0, 0, 0, 0}, 0, 255, 255, 0},
      {"Black 1-bit", CUPS_CSPACE_K, 1, {0xFF, 0x00, 0x01}, 0, 0, 0, 2295},
      {"Black 8-bit", CUPS_CSPACE_K, 8, {0xFF, 0x10}, 0, 0, 0, 271},
      {"CMYK", CUPS_CSPACE_CMYK, 32, {1, 2, 3, 4, 10, 20, 30, 40, 99}, 11, 22, 33, 44},
      {"other space", CUPS_CSPACE_CIELab, 24, {1, 2, 3}, 0, 0, 0, 0},
      {"empty line", CUPS_CSPACE_SRGB, 24, {}, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    pwg_raster_job sums{};
    sums.black_usage = 1;  // lines add to what is there
    ink_add_line(&sums, c.line.data(), static_cast<unsigned>(c.line.size()), c.space, c.bpp);
    EXPECT_EQ(sums.cyan_usage, c.c);
    EXPECT_EQ(sums.magenta_usage, c.m);
    EXPECT_EQ(sums.yellow_usage, c.y);
    // The expected black value is one above the line's own sum because of the starting 1.
    EXPECT_EQ(sums.black_usage, c.k + 1);
  }
}

// Builds an sRGB page of w by h pixels, all of one color, by summing the same line h times.
pwg_raster_job SumPage(unsigned w, unsigned h, const unsigned char rgb[3]) {
  std::vector<unsigned char> line;
  for (unsigned x = 0; x < w; x++) line.insert(line.end(), rgb, rgb + 3);
  pwg_raster_job sums{};
  for (unsigned y = 0; y < h; y++) ink_add_line(&sums, line.data(), w * 3, CUPS_CSPACE_SRGB, 24);
  return sums;
}

TEST(InkAccounting, PageUsage) {
  struct Case {
    const char* what;
    unsigned char rgb[3];
    uint64_t c, m, y, k, waste;
  };
  // On a 40 by 30 page of red, magenta and yellow average 255 per pixel and come out at 51 each.
  // The black and waste figures are the values this accounting is held to.
  const Case cases[] = {
      {"white", {255, 255, 255}, 0, 0, 0, 0, 0},
      {"black", {0, 0, 0}, 0, 0, 0, 25, 12},
      {"red", {255, 0, 0}, 0, 51, 51, 0, 25},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    pwg_raster_job sums = SumPage(40, 30, c.rgb);
    ink_page_use use{};
    ASSERT_TRUE(ink_page_usage(sums, 40, 30, &use));
    EXPECT_EQ(use.cyan, c.c);
    EXPECT_EQ(use.magenta, c.m);
    EXPECT_EQ(use.yellow, c.y);
    EXPECT_EQ(use.black, c.k);
    EXPECT_EQ(use.waste, c.waste);
  }
  // Division step by step drops each remainder: 2999 / 10 / 10 / 5 = 5.
  pwg_raster_job s{};
  // The sum is divided by the width, then the height, then 5: 2999 becomes 299, then 29, then 5.
  s.cyan_usage = 2999;
  ink_page_use use{};
  ASSERT_TRUE(ink_page_usage(s, 10, 10, &use));
  EXPECT_EQ(use.cyan, 5u);
  // Sums beyond 32 bits are kept whole.
  s = {};
  // This sum is about 2.55e12, beyond 32 bits. Divided by 100000 twice it gives 255 per pixel, the
  // same average as the black page, so the result is also 25.
  s.black_usage = 255ull * 100000 * 100000;
  ASSERT_TRUE(ink_page_usage(s, 100000, 100000, &use));
  EXPECT_EQ(use.black, 25u);
  // A zero width or height returns false, so nothing is divided by zero.
  EXPECT_FALSE(ink_page_usage(s, 0, 10, &use));
  EXPECT_FALSE(ink_page_usage(s, 10, 0, &use));
}

TEST(InkAccounting, LevelsWrapAndSetReasons) {
  struct Case {
    int ink_level;
    uint64_t ink_use;
    int waste_level;
    uint64_t waste_use;
    int want_ink, want_waste;
    pappl_preason_t want;
  };
  // Magenta drops by its use: exactly 0 is empty, below 0 wraps to 100 (40-51), and below 10 is
  // low (14-5=9). Waste rises: exactly 100 is full, past 100 wraps to 0 (80+25), and 90 to 99 is
  // almost full.
  const Case cases[] = {
      {51, 51, 0, 0, 0, 0, PAPPL_PREASON_MARKER_SUPPLY_EMPTY},
      {40, 51, 0, 0, 100, 0, PAPPL_PREASON_NONE},
      {14, 5, 0, 0, 9, 0, PAPPL_PREASON_MARKER_SUPPLY_LOW},
      {10, 0, 0, 0, 10, 0, PAPPL_PREASON_NONE},
      {100, 0, 75, 25, 100, 100, PAPPL_PREASON_MARKER_WASTE_FULL},
      {100, 0, 80, 25, 100, 0, PAPPL_PREASON_NONE},
      {100, 0, 70, 25, 100, 95, PAPPL_PREASON_MARKER_WASTE_ALMOST_FULL},
      {100, 0, 89, 0, 100, 89, PAPPL_PREASON_NONE},
      {100, 0, 90, 0, 100, 90, PAPPL_PREASON_MARKER_WASTE_ALMOST_FULL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.ink_level << "-" << c.ink_use << " waste " << c.waste_level << "+"
                                    << c.waste_use);
    // Indexes 0 to 3 are inks and 4 is waste. Only magenta and waste get any use, so cyan must
    // stay at 100.
    pappl_supply_t supplies[5];
    memset(supplies, 0, sizeof(supplies));
    for (int i = 0; i < 4; i++) supplies[i].level = 100;
    supplies[1].level = c.ink_level;  // magenta
    supplies[4].level = c.waste_level;
    ink_page_use use{0, c.ink_use, 0, 0, c.waste_use};
    EXPECT_EQ(ink_apply_usage(supplies, use), c.want);
    EXPECT_EQ(supplies[1].level, c.want_ink);
    EXPECT_EQ(supplies[0].level, 100);
    EXPECT_EQ(supplies[4].level, c.want_waste);
  }
}

}  // namespace
