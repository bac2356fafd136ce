/*
 * Converts values evaluated in a JavaScriptCore context into ScriptValue and checks the kind and
 * text kept for each, along with what JSLogHandler::textForBody logs for it. One context serves
 * every case; each value is unreffed after use and the context at the end.
 */
#include "desktop/js_log_handler.h"
#include "platform/script_value_jsc.h"

#include <gtest/gtest.h>
#include <jsc/jsc.h>

#include <vector>

namespace {

using Kind = platform::ScriptValue::Kind;

// One script to evaluate, with the kind and text its converted value must have.
struct ValueCase {
  const char* script;
  Kind kind;
  std::string text;
  std::string logged;  // what "log" writes after "[JS] "
};

TEST(ScriptValueFromJSC, KeepsKindAndText) {
  JSCContext* context = jsc_context_new();
  // Arrays and objects come out as compact JSON; undefined becomes NoValue with empty text, which
  // the log replaces with a fixed placeholder; printf-like sequences such as %s stay verbatim.
  const std::vector<ValueCase> cases = {
      {"'hello'", Kind::String, "hello", "hello"},
      {"''", Kind::String, "", ""},
      {"'100% %s %n'", Kind::String, "100% %s %n", "100% %s %n"},
      {"'Grüße 𝄞'", Kind::String, "Grüße 𝄞", "Grüße 𝄞"},
      {"42", Kind::Number, "42", "42"},
      {"3.5", Kind::Number, "3.5", "3.5"},
      {"true", Kind::Boolean, "true", "true"},
      {"null", Kind::Null, "null", "null"},
      {"undefined", Kind::NoValue, "", "<non-string JS log>"},
      {"[1,'a',null]", Kind::Array, "[1,\"a\",null]", "[1,\"a\",null]"},
      {"({a:1,b:{c:'x'}})", Kind::Object, "{\"a\":1,\"b\":{\"c\":\"x\"}}", "{\"a\":1,\"b\":{\"c\":\"x\"}}"},
      // JSON cannot write a cycle: the string conversion stands in
      {"(function(){var o={};o.self=o;return o;})()", Kind::Object, "[object Object]", "[object Object]"},
  };
  for (const auto& c : cases) {
    // Length -1 tells JavaScriptCore that the script is NUL-terminated.
    JSCValue* value = jsc_context_evaluate(context, c.script, -1);
    platform::ScriptValue converted = platform::scriptValueFromJSC(value);
    EXPECT_EQ(converted.kind, c.kind) << c.script;
    EXPECT_EQ(converted.text, c.text) << c.script;
    EXPECT_EQ(JSLogHandler::textForBody(converted), c.logged) << c.script;
    // Converting a value, even the cyclic object whose JSON form cannot be written, must leave no
    // pending exception in the context.
    EXPECT_EQ(jsc_context_get_exception(context), nullptr) << c.script;
    g_object_unref(value);
  }
  // A null value pointer gives NoValue.
  EXPECT_EQ(platform::scriptValueFromJSC(nullptr).kind, Kind::NoValue);
  g_object_unref(context);
}

}  // namespace
