// The value a page posts with a message, converted once from the engine's value.
#pragma once

#include <string>

namespace platform {

struct ScriptValue {
  enum class Kind { NoValue, String, Number, Boolean, Null, Array, Object };

  Kind kind = Kind::NoValue;
  // The string itself for Kind::String; for Array and Object their JSON text
  // (the string conversion when JSON cannot write them); for the other kinds the
  // engine's string conversion ("42", "true", "null"); empty for NoValue.
  std::string text;

  bool isString() const { return kind == Kind::String; }
};

}  // namespace platform
