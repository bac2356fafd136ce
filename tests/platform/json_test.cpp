#include "platform/json.h"

#include <gtest/gtest.h>

namespace {

TEST(JsonRead, OnlyObjectOrArrayAtTopLevel) {
  EXPECT_TRUE(platform::jsonRead(R"({"a":1})"));
  EXPECT_TRUE(platform::jsonRead("[1,2]"));
  for (const char* text : {"\"text\"", "12", "true", "null", "", "{", "{\"a\":}", "not json"})
    EXPECT_FALSE(platform::jsonRead(text)) << text;
}

TEST(JsonWrite, CompactWithEscapedSolidusAndUtf8) {
  nlohmann::json value = {{"path", "/a/b é.pdf"}, {"n", 2}};
  EXPECT_EQ(*platform::jsonWrite(value), R"({"n":2,"path":"\/a\/b é.pdf"})");
  EXPECT_EQ(*platform::jsonWrite(nlohmann::json::array({"a\"b\n"})), R"(["a\"b\n"])");
}

TEST(JsonWrite, InvalidUtf8CannotBeWritten) {
  EXPECT_FALSE(platform::jsonWrite(nlohmann::json::array({std::string("bad \xff")})));
}

}  // namespace
