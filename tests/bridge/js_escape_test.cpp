#include "bridge/js_escape.h"

#include <gtest/gtest.h>

namespace {

struct Case {
  std::string input;
  std::string expected;
};

TEST(EscapeForJSSingleQuotes, ReplacesBackslashQuoteLineFeedAndCarriageReturnOnly) {
  const Case cases[] = {
      {"", ""},
      {"plain /a/b.pdf", "plain /a/b.pdf"},
      {"a\\b", "a\\\\b"},
      {"it's", "it\\'s"},
      {"line\nbreak", "line\\nbreak"},
      {"cr\rhere", "cr\\rhere"},
      // The backslash is doubled first, so the ones the later steps add stay single.
      {"\\'", "\\\\\\'"},
      {"\\n", "\\\\n"},
      {"\"double\"\ttab\x01", "\"double\"\ttab\x01"},
      {"Büro/日本.pdf", "Büro/日本.pdf"},
  };
  for (const Case& c : cases) EXPECT_EQ(EscapeForJSSingleQuotes(c.input), c.expected) << c.input;
}

}  // namespace
