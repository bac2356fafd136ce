/*
 * Checks the JSON wrappers. jsonRead accepts only an object or an array at the top level, and it
 * refuses text nested deeper than kJsonMaxDepth. jsonWrite gives compact text with escaped slashes
 * and UTF-8 left as is, and it refuses invalid UTF-8 and values nested deeper than that same
 * limit. Deep input is built two ways, as text by NestedJsonText and as values by nestedValue, so
 * the limit is checked from both sides at the same depths.
 */
#include "platform/json.h"
#include "support/nested_json.h"

#include <gtest/gtest.h>

namespace {

TEST(JsonRead, OnlyObjectOrArrayAtTopLevel) {
  EXPECT_TRUE(platform::jsonRead(R"({"a":1})"));
  EXPECT_TRUE(platform::jsonRead("[1,2]"));
  // Scalars at the top level fail just as empty, truncated or invalid text does, and the streamed
  // text names the case that failed.
  for (const char* text : {"\"text\"", "12", "true", "null", "", "{", "{\"a\":}", "not json"})
    EXPECT_FALSE(platform::jsonRead(text)) << text;
}

TEST(JsonWrite, CompactWithEscapedSolidusAndUtf8) {
  nlohmann::json value = {{"path", "/a/b é.pdf"}, {"n", 2}};
  EXPECT_EQ(*platform::jsonWrite(value), R"({"n":2,"path":"\/a\/b é.pdf"})");
  EXPECT_EQ(*platform::jsonWrite(nlohmann::json::array({"a\"b\n"})), R"(["a\"b\n"])");
}

TEST(JsonWrite, InvalidUtf8CannotBeWritten) {
  // The byte \xff cannot begin any UTF-8 sequence, so the result is an empty optional.
  EXPECT_FALSE(platform::jsonWrite(nlohmann::json::array({std::string("bad \xff")})));
}

}  // namespace

namespace {

// DEPTH nested arrays as a value, built by moving each level into the next (no copy).
nlohmann::json nestedValue(size_t depth) {
  nlohmann::json value = nlohmann::json::array();
  // The loop starts at 1 because the empty array is already one level, so depth 3 gives [[[]]].
  for (size_t i = 1; i < depth; ++i) {
    nlohmann::json outer = nlohmann::json::array();
    outer.push_back(std::move(value));
    value = std::move(outer);
  }
  return value;
}

TEST(JsonRead, NestingDeeperThanTheLimitIsTextThatDoesNotParse) {
  struct Case {
    size_t depth;
    bool parses;
  };
  // kJsonMaxDepth is the deepest text that parses and one more is the first that fails. The
  // 1000000 case shows the refusal still holds far past the limit.
  const Case cases[] = {{1, true},     {10, true},    {500, true},      {platform::kJsonMaxDepth, true},
                        {platform::kJsonMaxDepth + 1, false}, {5000, false}, {1000000, false}};
  for (bool objects : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << c.depth << (objects ? " objects" : " arrays"));
      std::optional<nlohmann::json> value = platform::jsonRead(NestedJsonText(c.depth, objects));
      EXPECT_EQ(value.has_value(), c.parses);
      if (value) {
        // A parsed value keeps the kind of its outermost container.
        EXPECT_EQ(value->is_object(), objects);
      }
    }
  }
}

TEST(JsonRead, BracketsInsideStringsDoNotCountAsNesting) {
  std::string brackets(100000, '[');
  // The 100000 [ characters sit inside a string, so they are plain text, far past the limit, and
  // the whole still parses.
  EXPECT_TRUE(platform::jsonRead("[\"" + brackets + "\"]"));
  // An escaped quote does not end the string.
  EXPECT_TRUE(platform::jsonRead("{\"a\":\"\\\"" + brackets + "\"}"));
  // Closing brackets in a string do not make room for more nesting outside it.
  std::string closing(600, ']');
  std::string text = NestedJsonText(platform::kJsonMaxDepth, false);
  // The ] characters inside the first string give no depth back. One array around text that is
  // already at the limit makes kJsonMaxDepth + 1, so this must fail.
  EXPECT_FALSE(platform::jsonRead("[\"" + closing + "\"," + text + "]"));
}

TEST(JsonWrite, ValuesNestedDeeperThanTheLimitAreRefused) {
  // A value at the limit writes exactly the text NestedJsonText gives, so reading and writing
  // agree on where the limit lies.
  EXPECT_EQ(platform::jsonWrite(nestedValue(platform::kJsonMaxDepth)), NestedJsonText(platform::kJsonMaxDepth, false));
  EXPECT_FALSE(platform::jsonWrite(nestedValue(platform::kJsonMaxDepth + 1)));
  EXPECT_FALSE(platform::jsonWrite(nestedValue(1000000)));
  nlohmann::json deepObject = {{"a", nestedValue(platform::kJsonMaxDepth)}};
  // The object adds one level above a value that is already at the limit, so the whole is one past
  // it and is refused.
  EXPECT_FALSE(platform::jsonWrite(deepObject));
}

}  // namespace
