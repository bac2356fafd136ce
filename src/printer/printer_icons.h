// The label families' printer icons, built into the program from src/printer/icons.
#pragma once

#include <cstddef>

namespace printer_icons {
extern const unsigned char kSmall[];
extern const size_t kSmallSize;
extern const unsigned char kMedium[];
extern const size_t kMediumSize;
extern const unsigned char kLarge[];
extern const size_t kLargeSize;
}  // namespace printer_icons
