// JSON reading and writing with the rules the page bridge relies on.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// Arrays and objects nest at most this deep in what is read or written; the
// value library copies and writes recursively, so deeper ones are refused.
inline constexpr std::size_t kJsonMaxDepth = 512;

// Parses UTF-8 JSON text. Only an object or an array is accepted at the top
// level; anything else, text nested deeper than kJsonMaxDepth (refused before
// any value is built), and text that does not parse give nullopt.
std::optional<nlohmann::json> jsonRead(std::string_view text);

// Compact text, a solidus written as "\/", non-ASCII written as UTF-8.
// A value holding text that is not valid UTF-8, or nested deeper than
// kJsonMaxDepth, cannot be written: nullopt.
std::optional<std::string> jsonWrite(const nlohmann::json& value);

}  // namespace platform
