/*
 * Tests three page-loading helpers: where injectVersionScript puts the version script in a
 * document, how versionScript quotes a version into JavaScript, and whether utf16Length agrees
 * with the length of GLib's UTF-16 conversion.
 */
#include "app/page_loading.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <vector>

namespace {

// The script expected for version "1.0"; every injection case below is built from it.
const std::string kScript = "<script>window.__INKORA_APP_VERSION__='1.0';</script>";

struct InjectCase {
  std::string html;
  std::string expected;
};

// Per the table, the script goes right after the first literal lower-case "<head>" anywhere in the
// text, even inside a comment; in every other case it is put in front, also for empty input.
TEST(InjectVersionScript, PlacesScriptAfterFirstExactHeadOrInFront) {
  const std::vector<InjectCase> cases = {
      {"<!DOCTYPE html><html><head><title>t</title></head></html>",
       "<!DOCTYPE html><html><head>" + kScript + "<title>t</title></head></html>"},
      // only the first of several
      {"<head></head><head>", "<head>" + kScript + "</head><head>"},
      // capitals, attributes, no head, a head-like prefix: in front of the doctype
      {"<!DOCTYPE html><HEAD></HEAD>", kScript + "<!DOCTYPE html><HEAD></HEAD>"},
      {"<!DOCTYPE html><head lang=\"en\"></head>", kScript + "<!DOCTYPE html><head lang=\"en\"></head>"},
      {"<!DOCTYPE html><body>x</body>", kScript + "<!DOCTYPE html><body>x</body>"},
      {"<header></header>", kScript + "<header></header>"},
      {"", kScript},
      // "<head>" late in the text (inside a comment) still matches
      {"<html><!-- <head> --></html>", "<html><!-- <head>" + kScript + " --></html>"},
  };
  for (const auto& c : cases) EXPECT_EQ(injectVersionScript(c.html, "1.0"), c.expected) << c.html;
}

// Only apostrophes gain a backslash; backslashes, newlines, quotes and angle brackets pass
// through, so input a\'b becomes a\\'b: the existing backslash stays and the apostrophe gets its
// own.
TEST(VersionScript, EscapesOnlyTheApostrophe) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"1.0.0", "<script>window.__INKORA_APP_VERSION__='1.0.0';</script>"},
      {"it's", "<script>window.__INKORA_APP_VERSION__='it\\'s';</script>"},
      {"''", "<script>window.__INKORA_APP_VERSION__='\\'\\'';</script>"},
      {"a\\b", "<script>window.__INKORA_APP_VERSION__='a\\b';</script>"},
      {"a\\'b", "<script>window.__INKORA_APP_VERSION__='a\\\\'b';</script>"},
      {"x\ny<\"", "<script>window.__INKORA_APP_VERSION__='x\ny<\"';</script>"},
      {"unknown", "<script>window.__INKORA_APP_VERSION__='unknown';</script>"},
  };
  for (const auto& [version, expected] : cases) EXPECT_EQ(versionScript(version), expected) << version;
}

TEST(UTF16Length, AgreesWithGLibConversion) {
  const std::vector<std::string> texts = {"", "abc", "Grüße", "€ 20", "𝄞 clef", "日本語のテキスト", "a\xF0\x9F\x98\x80" "b"};
  for (const auto& text : texts) {
    glong written = -1;
    // written receives the number of UTF-16 units produced, where a surrogate pair counts as two.
    gunichar2* utf16 = g_utf8_to_utf16(text.data(), static_cast<glong>(text.size()), nullptr, &written, nullptr);
    ASSERT_NE(utf16, nullptr) << text;
    g_free(utf16);
    EXPECT_EQ(utf16Length(text), static_cast<size_t>(written)) << text;
  }
  // The ü and the ß each take two UTF-8 bytes but one UTF-16 unit, so these seven bytes give 5.
  EXPECT_EQ(utf16Length("Grüße"), 5u);
  EXPECT_EQ(utf16Length("\xF0\x9D\x84\x9E"), 2u);  // one code point, a surrogate pair
}

}  // namespace
