/*
 * Checks two platform helpers against fixed inputs. Url::parse must accept each URI reference,
 * keep its text and scheme exactly as written, and refuse malformed text. newUuidString must give
 * distinct upper-case version-4 strings.
 */
#include "platform/url.h"
#include "platform/uuid.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace {

TEST(Url, AcceptsUriReferencesAndRefusesOtherText) {
  struct Case {
    std::string text;
    bool accepted;
    // Empty for a relative reference, which has no scheme.
    std::string scheme;
  };
  const Case cases[] = {
      {"https://api.inkora.example/graphql", true, "https"},
      {"HTTP://127.0.0.1:8080/a?b=c#d", true, "HTTP"},  // as written
      {"http://[::1]:9000/", true, "http"},
      {"file:///tmp/x.pdf", true, "file"},
      {"ftp://example.com/x", true, "ftp"},
      {"relative/path", true, ""},
      {"Inkora:envelope/42", true, "Inkora"},
      {"", true, ""},  // the empty relative reference
      {"http://exa mple.com/", false, ""},
      {"http://example.com/a b", false, ""},
      {"http://example.com/%zz", false, ""},
      {"http://[::1/", false, ""},
      {"http://example.com/\"quoted\"", false, ""},
      {std::string("http://example.com/\0x", 21), false, ""},
      {"http://example.com/\xC3\xA9", false, ""},
  };
  for (const Case& c : cases) {
    auto url = platform::Url::parse(c.text);
    EXPECT_EQ(url.has_value(), c.accepted) << c.text;
    // A refused case that parse wrongly accepted has already failed above, so its text and scheme
    // are not compared.
    if (url && c.accepted) {
      EXPECT_EQ(url->text(), c.text);
      EXPECT_EQ(url->scheme(), c.scheme) << c.text;
    }
  }
}

TEST(Uuid, RandomUpperCaseVersionFour) {
  // The third group starts with the version digit 4, and the fourth starts with 8, 9, A or B.
  // Lower-case hex does not match.
  const std::regex form("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    std::string text = platform::newUuidString();
    EXPECT_TRUE(std::regex_match(text, form)) << text;
    seen.insert(text);
  }
  // The set holds 64 entries only if no two strings were equal.
  EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
