// JSON reading and writing with the rules the page bridge relies on.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace platform {

// Parses UTF-8 JSON text. Only an object or an array is accepted at the top
// level; anything else, and text that does not parse, gives nullopt.
std::optional<nlohmann::json> jsonRead(std::string_view text);

// Compact text, a solidus written as "\/", non-ASCII written as UTF-8.
// A value holding text that is not valid UTF-8 cannot be written: nullopt.
std::optional<std::string> jsonWrite(const nlohmann::json& value);

}  // namespace platform
