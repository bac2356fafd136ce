/*
 * Turns the engine's value of a posted message into a ScriptValue: the kind is chosen by testing
 * string, number, boolean, null and array in turn, anything else counting as Object. Arrays and
 * objects get their JSON text when the engine can write it; every other value gets the engine's
 * string conversion.
 */
#include "platform/script_value_jsc.h"

#include <jsc/jsc.h>

namespace platform {

namespace {

// Owns the engine's allocated string and frees it; a null pointer gives empty text.
std::string takeText(char* text) {
  std::string result = text ? text : "";
  g_free(text);
  return result;
}

}  // namespace

ScriptValue scriptValueFromJSC(JSCValue* value) {
  ScriptValue result;
  if (!value || jsc_value_is_undefined(value)) return result;
  if (jsc_value_is_string(value)) {
    result.kind = ScriptValue::Kind::String;
  } else if (jsc_value_is_number(value)) {
    result.kind = ScriptValue::Kind::Number;
  } else if (jsc_value_is_boolean(value)) {
    result.kind = ScriptValue::Kind::Boolean;
  } else if (jsc_value_is_null(value)) {
    result.kind = ScriptValue::Kind::Null;
  } else if (jsc_value_is_array(value)) {
    result.kind = ScriptValue::Kind::Array;
  } else {
    result.kind = ScriptValue::Kind::Object;
  }
  if (result.kind == ScriptValue::Kind::Array || result.kind == ScriptValue::Kind::Object) {
    // The content says more than "[object Object]"; a value JSON cannot write
    // (a cycle, a function) falls back to the string conversion.
    char* json = jsc_value_to_json(value, 0);
    JSCContext* context = jsc_value_get_context(value);
    // A failed JSON conversion may leave an exception in the context; it is cleared so that later
    // calls in that context do not see it.
    if (context) jsc_context_clear_exception(context);
    if (json) {
      result.text = takeText(json);
      return result;
    }
  }
  result.text = takeText(jsc_value_to_string(value));
  if (JSCContext* context = jsc_value_get_context(value)) jsc_context_clear_exception(context);
  return result;
}

}  // namespace platform
