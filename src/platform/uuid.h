// Random (version 4) UUIDs.
#pragma once

#include <string>

namespace platform {

// 36 characters: upper-case hexadecimal digits in groups of 8-4-4-4-12.
std::string newUuidString();

}  // namespace platform
