// The text of a reply's body, as both relays read it.
#pragma once

#include <optional>
#include <string>

namespace relays {

// The bytes as UTF-8 text, whatever character set the reply declares; nullopt
// when they are not valid UTF-8. A NUL byte is a character like any other.
std::optional<std::string> utf8Text(const std::string& data);

}  // namespace relays
