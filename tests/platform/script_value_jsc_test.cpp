#include "platform/script_value_jsc.h"

#include "support/nested_json.h"

#include <gtest/gtest.h>
#include <jsc/jsc.h>

#include <string>

namespace {

using Kind = platform::ScriptValue::Kind;

// The engine refuses to write (or convert) what is nested too deeply for its
// stack; the conversion must give a value all the same, on the calling thread.
TEST(ScriptValueFromJSC, DeeplyNestedPostedValuesAreConvertedWithoutRunningOutOfStack) {
  JSCContext* context = jsc_context_new();
  for (bool objects : {false, true}) {
    for (long depth : {10L, 500L, 5000L, 1000000L}) {
      SCOPED_TRACE(testing::Message() << depth << (objects ? " objects" : " arrays"));
      std::string script = objects ? "var v = {}; for (var i = 1; i < " + std::to_string(depth) + "; ++i) v = {a: v}; v"
                                   : "var v = []; for (var i = 1; i < " + std::to_string(depth) + "; ++i) v = [v]; v";
      JSCValue* value = jsc_context_evaluate(context, script.c_str(), -1);
      ASSERT_NE(value, nullptr);
      platform::ScriptValue converted = platform::scriptValueFromJSC(value);
      EXPECT_EQ(converted.kind, objects ? Kind::Object : Kind::Array);
      EXPECT_EQ(jsc_context_get_exception(context), nullptr);
      std::string json = NestedJsonText(static_cast<size_t>(depth), objects);
      if (depth <= 500) {
        EXPECT_EQ(converted.text, json);
      } else {
        // JSON text, or the string conversion where the engine could not write it.
        EXPECT_TRUE(converted.text == json || converted.text == (objects ? "[object Object]" : ""))
            << converted.text.substr(0, 40);
      }
      g_object_unref(value);
    }
  }
  g_object_unref(context);
}

}  // namespace
