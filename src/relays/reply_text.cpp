#include "relays/reply_text.h"

#include <glib.h>

namespace relays {

std::optional<std::string> utf8Text(const std::string& data) {
  // GLib's check refuses NUL bytes, so it is given the runs between them.
  size_t at = 0;
  while (at <= data.size()) {
    size_t nul = data.find('\0', at);
    size_t end = nul == std::string::npos ? data.size() : nul;
    if (end > at && !g_utf8_validate_len(data.data() + at, end - at, nullptr)) return std::nullopt;
    if (nul == std::string::npos) break;
    at = nul + 1;
  }
  return data;
}

}  // namespace relays
