// The window and alert services without a screen: the colour scanner, the
// layout frames and the alert's texts through a recording alert.
#include "desktop/bring_to_front_handler.h"
#include "desktop/resize_window_handler.h"
#include "desktop/set_window_background_handler.h"
#include "desktop/show_alert_handler.h"
#include "support/main_queue.h"
#include "support/stderr_capture.h"
#include "support/test_files.h"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using Kind = platform::ScriptValue::Kind;

// Builds a message body of the given kind and text, as the handlers receive one from the page.
platform::ScriptValue value(Kind kind, std::string text) { return {kind, std::move(text)}; }

// rgb holds the expected 8-bit components; nullopt means colorForText must give no colour.
struct ColorCase {
  const char* name;
  std::string text;
  std::optional<std::array<int, 3>> rgb;  // 8-bit components; none: no colour
};

TEST(SetWindowBackground, ColorForTextAsTheScannerReadsIt) {
  // The first character is skipped whatever it is, and the text must be at least seven UTF-16 code
  // units. The rest is read as hex after leading whitespace and an optional 0x, stopping at the
  // first non-digit, and the low 24 bits give red, green and blue. So "#12 34 56" reads only 0x12
  // and yields blue 0x12, and "#AABBCCDD" keeps BBCCDD.
  const std::vector<ColorCase> cases = {
      {"plain", "#1A2B3C", std::array{0x1A, 0x2B, 0x3C}},
      {"any first character", "X1A2B3C", std::array{0x1A, 0x2B, 0x3C}},
      {"small letters", "#1a2b3c", std::array{0x1A, 0x2B, 0x3C}},
      {"six units", "1A2B3C", std::nullopt},
      {"short", "#FFF", std::nullopt},
      {"no digits", "#GGGGGG", std::nullopt},
      {"stops at the first non-digit", "#12 34 56", std::array{0, 0, 0x12}},
      {"bits above 24 dropped", "#AABBCCDD", std::array{0xBB, 0xCC, 0xDD}},
      {"nine digits saturate", "#123456789", std::array{0xFF, 0xFF, 0xFF}},
      {"leading zeros do not overflow", "#00000000000000001", std::array{0, 0, 1}},
      {"leading space", "# 1A2B3C", std::array{0x1A, 0x2B, 0x3C}},
      {"0x prefix", "#0x1A2B3C", std::array{0x1A, 0x2B, 0x3C}},
      {"0X prefix", "#0X1a2b3c", std::array{0x1A, 0x2B, 0x3C}},
      {"0x without digits", "#0xGGGGG", std::nullopt},
      {"zero is a number", "#0 abcd", std::array{0, 0, 0}},
      {"black", "#000000", std::array{0, 0, 0}},
      {"line breaks first", "#\n\r\t\v\f1A2B3C", std::array{0x1A, 0x2B, 0x3C}},
      {"Unicode spaces first", "#\u00A0\u2028\u3000\u00851A2B3C", std::array{0x1A, 0x2B, 0x3C}},
      {"non-ASCII first character", "\u00E91A2B3C", std::array{0x1A, 0x2B, 0x3C}},
      // Seven units, though eight bytes: the length counts UTF-16 code units.
      {"length in code units", "#1A2B3\u00E9", std::array{0x01, 0xA2, 0xB3}},
      {"six units in seven bytes", "#1A2B\u00E9", std::nullopt},
      // A surrogate pair is two units: dropping the first leaves half a pair, no digit.
      {"surrogate pair first", "\U0001F3A81A2B3C", std::nullopt},
      {"surrogate pair later", "#1A2B3C\U0001F3A8", std::array{0x1A, 0x2B, 0x3C}},
      {"full-width digits", "#\uFF11\uFF12\uFF13\uFF14\uFF15\uFF16", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const ColorCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<platform::Color> color = SetWindowBackgroundHandler::colorForText(c.text);
    ASSERT_EQ(color.has_value(), c.rgb.has_value());
    if (!color) continue;
    // Each expected component is divided by 255.0 and compared exactly; alpha is always 1.
    EXPECT_EQ(color->red, (*c.rgb)[0] / 255.0);
    EXPECT_EQ(color->green, (*c.rgb)[1] / 255.0);
    EXPECT_EQ(color->blue, (*c.rgb)[2] / 255.0);
    EXPECT_EQ(color->alpha, 1.0);
  }
}

TEST(ResizeWindow, LayoutSizesAndFramesKeepTheTopLeftCorner) {
  struct Case {
    std::string layout;
    platform::Size size;
  };
  // Only the exact lowercase texts "home-with-banner" and "home" get their own sizes; anything
  // else, including case or spacing variants and empty text, gets 424 by 414.
  const Case cases[] = {
      {"home-with-banner", {514, 498}}, {"home", {514, 414}}, {"Home", {424, 414}},  {"banner", {424, 414}},
      {"", {424, 414}},                 {"home ", {424, 414}}, {"HOME-WITH-BANNER", {424, 414}},
  };
  // y grows downward on this screen: the top edge stays where it is with y.
  const platform::Rect start{100, 300, 514, 414};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.layout);
    platform::Size size = ResizeWindowHandler::sizeForLayout(c.layout);
    EXPECT_EQ(size.width, c.size.width);
    EXPECT_EQ(size.height, c.size.height);
    // frameForSize keeps the start frame's x and y and replaces only width and height.
    platform::Rect frame = ResizeWindowHandler::frameForSize(start, size);
    EXPECT_EQ(frame, (platform::Rect{100, 300, c.size.width, c.size.height}));
    // The same layout again changes nothing.
    EXPECT_EQ(ResizeWindowHandler::frameForSize(frame, size), frame);
  }
}

// shown holds the expected title and message; nullopt means neither an alert nor a log line.
struct AlertCase {
  const char* name;
  platform::ScriptValue body;
  std::optional<std::pair<std::string, std::string>> shown;  // none: no line, no alert
};

TEST(ShowAlert, TextsOfEveryKindOfBody) {
  // Only string bodies are read. A JSON object's string title and message are used; title falls
  // back to "Inkora" and message to "" when missing or not strings, and bodies of other kinds are
  // dropped silently.
  const std::vector<AlertCase> cases = {
      {"both keys", value(Kind::String, R"({"title":"Saved","message":"Done"})"), std::pair{"Saved", "Done"}},
      {"empty object", value(Kind::String, "{}"), std::pair{"Inkora", ""}},
      {"plain text", value(Kind::String, "Saved!"), std::pair{"Inkora", ""}},
      {"array", value(Kind::String, R"(["Saved","Done"])"), std::pair{"Inkora", ""}},
      {"bare number", value(Kind::String, "42"), std::pair{"Inkora", ""}},
      {"title a number, message null", value(Kind::String, R"({"title":5,"message":null})"), std::pair{"Inkora", ""}},
      {"only a message", value(Kind::String, R"({"message":"100% %s done"})"), std::pair{"Inkora", "100% %s done"}},
      {"number body", value(Kind::Number, "42"), std::nullopt},
      {"object body", value(Kind::Object, R"({"title":"Saved"})"), std::nullopt},
      {"no body", value(Kind::NoValue, ""), std::nullopt},
  };
  TempDir dir;
  for (const AlertCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<std::string, std::string>> shown;
    // The callback records each alert instead of showing one; handler and record are made fresh
    // for every case.
    auto handler = std::make_shared<ShowAlertHandler>(
        [&shown](const std::string& title, const std::string& message) { shown.emplace_back(title, message); });
    StderrCapture capture(dir.path() / "stderr");
    handler->didReceiveScriptMessage(c.body);
    // The alert is posted to the main queue, so nothing is shown until DrainMainQueue runs it.
    EXPECT_TRUE(shown.empty()) << "shown before the handler returned";
    DrainMainQueue();
    std::string logged = capture.text();
    if (!c.shown) {
      EXPECT_TRUE(shown.empty());
      EXPECT_EQ(logged, "");
      continue;
    }
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0], *c.shown);
    // The log line joins title and message with ": ", so "100% %s done" must appear literally.
    EXPECT_NE(logged.find("] [showAlert] " + c.shown->first + ": " + c.shown->second + "\n"), std::string::npos)
        << logged;
  }
}

// No window is given to any of the three handlers, so after the queue drains only the bringToFront
// line is logged, and nothing mentions the resize layout.
TEST(WindowHandlers, AGoneWindowLeavesOnlyTheLogLine) {
  TempDir dir;
  StderrCapture capture(dir.path() / "stderr");
  auto bring = std::make_shared<BringToFrontHandler>();
  auto resize = std::make_shared<ResizeWindowHandler>();
  auto background = std::make_shared<SetWindowBackgroundHandler>();
  bring->didReceiveScriptMessage(value(Kind::NoValue, ""));
  resize->didReceiveScriptMessage(value(Kind::String, "home"));
  background->didReceiveScriptMessage(value(Kind::String, "#1A2B3C"));
  DrainMainQueue();
  std::string logged = capture.text();
  EXPECT_NE(logged.find("] [bringToFront] Bringing app to front\n"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("home"), std::string::npos) << logged;
}

}  // namespace
