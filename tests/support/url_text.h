// Text for URLs built by tests: percent-encoding of everything but the
// unreserved characters of RFC 3986.
#pragma once

#include <cctype>
#include <cstdio>
#include <string>

inline std::string PercentEncoded(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      char hex[4];
      snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}
