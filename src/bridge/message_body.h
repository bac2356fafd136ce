// Reading a page message whose body is a string of JSON text.
#pragma once

#include "platform/script_value.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace bridge {

// nullopt when the body is not a string. Otherwise the object that its text
// (UTF-8) holds; text that does not parse, or whose top level is not an object,
// counts as an object with every key missing (an empty object).
std::optional<nlohmann::json> readJsonTextBody(const platform::ScriptValue& body);

// The member as a string; nullopt when it is missing or not a string.
std::optional<std::string> stringMember(const nlohmann::json& object, const char* key);

}  // namespace bridge
