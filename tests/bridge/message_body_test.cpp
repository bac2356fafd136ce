/*
 * Pins two readers of page messages. readJsonTextBody reads only String-kind script values and
 * turns any text whose top level is not a JSON object into an empty object, including empty,
 * cut-off or non-UTF-8 text. stringMember gives a value only for a string member of an object, the
 * empty string included.
 */
#include "bridge/message_body.h"

#include <gtest/gtest.h>

namespace {

using Kind = platform::ScriptValue::Kind;

TEST(ReadJsonTextBody, OnlyAStringBodyIsRead) {
  for (Kind kind : {Kind::NoValue, Kind::Number, Kind::Boolean, Kind::Null, Kind::Array, Kind::Object})
    EXPECT_FALSE(bridge::readJsonTextBody(platform::ScriptValue{kind, R"({"path":"/a"})"}));
}

TEST(ReadJsonTextBody, ATopLevelOtherThanAnObjectHasEveryKeyMissing) {
  const char* texts[] = {"", "not json", "[1,2]", "\"text\"", "12", "null", "{\"path\":", "\xff\xfe"};
  for (const char* text : texts) {
    auto object = bridge::readJsonTextBody(platform::ScriptValue{Kind::String, text});
    ASSERT_TRUE(object) << text;
    EXPECT_TRUE(object->is_object() && object->empty()) << text;
  }
  // A real object passes through with its non-string members kept, so "n" is still the number 1.
  auto object = bridge::readJsonTextBody(platform::ScriptValue{Kind::String, R"({"path":"/a","n":1})"});
  ASSERT_TRUE(object);
  EXPECT_EQ((*object)["n"], 1);
}

TEST(StringMember, AMemberOfAnotherTypeCountsAsMissing) {
  const nlohmann::json object = nlohmann::json::parse(R"({"s":"text","e":"","n":1,"z":null,"o":{},"a":["x"]})");
  EXPECT_EQ(bridge::stringMember(object, "s"), "text");
  EXPECT_EQ(bridge::stringMember(object, "e"), "");
  for (const char* key : {"n", "z", "o", "a", "missing"}) EXPECT_FALSE(bridge::stringMember(object, key)) << key;
  EXPECT_FALSE(bridge::stringMember(nlohmann::json::array({"s"}), "s"));
}

}  // namespace
