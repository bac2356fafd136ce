/*
 * Checks the bridge's three ways of turning native text into JavaScript source: the single-quote
 * escaper, the backslash-and-quote escaper and the JSON string-literal writer. Tables pin the
 * exact output of each one. The PageRunner tests then run the produced scripts in a JavaScript
 * engine and compare what the page holds with the native text, including text that is not UTF-8.
 * Each PageRunner starts from a setup script that declares the variables that later run() calls
 * fill.
 */
#include "bridge/page_text.h"
#include "core/utf8.h"
#include "support/page_runner.h"

#include <gtest/gtest.h>

namespace {

// One table row: the native text, and the exact escaped string expected for it.
struct Case {
  std::string input;
  std::string expected;
};

TEST(EscapeForJSSingleQuotes, ReplacesBackslashQuoteLineFeedAndCarriageReturnOnly) {
  // Only backslash, single quote, LF and CR change; double quotes, tabs, control bytes and
  // non-ASCII text pass through byte for byte.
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
  for (const Case& c : cases) EXPECT_EQ(bridge::EscapeForJSSingleQuotes(c.input), c.expected) << c.input;
}

// Same backslash and quote rule as EscapeForJSSingleQuotes, but LF and CR bytes stay raw in the
// output.
TEST(EscapeBackslashesAndSingleQuotes, LeavesLineBreaksAlone) {
  const Case cases[] = {
      {"inkoraprinter://done?x=1", "inkoraprinter://done?x=1"},
      {"it's", "it\\'s"},
      {"\\'", "\\\\\\'"},
      {"a\nb\r", "a\nb\r"},
  };
  for (const Case& c : cases) EXPECT_EQ(bridge::escapeBackslashesAndSingleQuotes(c.input), c.expected) << c.input;
}

TEST(JsonStringLiteral, WriterEscapesWithSolidusAndNullForNoText) {
  const Case cases[] = {
      {"", "\"\""},
      {"/a/b", "\"\\/a\\/b\""},
      {"say \"hi\"\\", "\"say \\\"hi\\\"\\\\\""},
      {"\n\r\t\b\f\x01", "\"\\n\\r\\t\\b\\f\\u0001\""},
      {"it's é 日本", "\"it's é 日本\""},
  };
  for (const Case& c : cases) EXPECT_EQ(bridge::jsonStringLiteral(c.input), c.expected) << c.input;
  // Both no text at all and text that is not UTF-8 give the bare literal null rather than a quoted
  // string.
  EXPECT_EQ(bridge::jsonStringLiteral(std::nullopt), "null");
  EXPECT_EQ(bridge::jsonStringLiteral(std::string("bad \xff")), "null");
}

// What the page's function receives is the native text exactly.
TEST(PageText, EachFormReachesThePageUnchanged) {
  // The last text is five bytes with an embedded NUL, built with an explicit length so the string
  // does not end at the NUL.
  const std::string texts[] = {"plain", "it's \\ a \"quote\"", "line\nbreak\r", "/a/b é", std::string("nul\0x", 5)};
  for (const std::string& text : texts) {
    PageRunner page("var got = [];");
    // got[0] comes from the single-quoted escaped literal and got[1] from the JSON literal.
    ASSERT_TRUE(page.run("got.push('" + bridge::EscapeForJSSingleQuotes(text) + "');"));
    ASSERT_TRUE(page.run("got.push(" + bridge::jsonStringLiteral(text) + ");"));
    // The reference is the JSON literal re-serialized by the engine, so every comparison is made
    // in JSON form, where NULs and line breaks appear as escapes.
    const std::string expected = page.text("JSON.stringify([" + bridge::jsonStringLiteral(text) + "])");
    EXPECT_EQ(page.text("JSON.stringify([got[0]])"), expected) << text;
    EXPECT_EQ(page.text("JSON.stringify([got[1]])"), expected) << text;
    EXPECT_EQ(page.text("got[0] === got[1] ? 'same' : 'different'"), "same") << text;
  }
  PageRunner page("var got;");
  // A single-quoted literal with no line breaks needs only the backslash-and-quote escaper for its
  // quotes and backslash to round-trip.
  ASSERT_TRUE(page.run("got = '" + bridge::escapeBackslashesAndSingleQuotes("inkoraprinter://x?q='a\\b'") + "';"));
  EXPECT_EQ(page.text("got"), "inkoraprinter://x?q='a\\b'");
}

// The engine drops a script that is not UTF-8; what the page receives in its
// place holds U+FFFD for each ill-formed sequence, the rest unchanged.
TEST(PageText, BytesThatAreNotUtf8ReachThePageAsReplacementCharacters) {
  // R is the three UTF-8 bytes of U+FFFD.
  const std::string R = "\xEF\xBF\xBD";
  // An overlong pair gives two replacements and a three-byte surrogate gives three, while a
  // sequence cut short gives only one.
  const Case cases[] = {
      {"bad \xFF.pdf", "bad " + R + ".pdf"},
      {"it's \xC0\xAF \\ x", "it's " + R + R + " \\ x"},
      {"\xED\xA0\x80 surrogate", R + R + R + " surrogate"},
      {"cut short \xE2\x82", "cut short " + R},
      {"Büro \xF0\x9F\x98'", "Büro " + R + "'"},
  };
  for (const Case& c : cases) {
    // Labels each row by its escapedUtf8 form, so failure messages stay readable even when the row
    // holds ill-formed bytes.
    SCOPED_TRACE(core::escapedUtf8(c.input));
    for (const std::string& escaped :
         {bridge::EscapeForJSSingleQuotes(c.input), bridge::escapeBackslashesAndSingleQuotes(c.input)}) {
      // Both escapers must already emit valid UTF-8, since the engine drops a script that is not.
      EXPECT_TRUE(core::isValidUtf8(escaped));
      PageRunner page("var got;");
      ASSERT_TRUE(page.run("got = '" + escaped + "';"));
      EXPECT_EQ(page.text("got"), c.expected);
    }
  }
}

}  // namespace
