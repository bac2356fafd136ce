// Text for URLs built and read by tests: percent-encoding of everything but
// the unreserved characters of RFC 3986, and the fields of a query or a form.
#pragma once

#include <cctype>
#include <cstdio>
#include <map>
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

// "+" as a space, and each "%XX" as its byte.
inline std::string PercentDecoded(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// "a=1&b=2" (a query or a form), each name once; a repeated name counts as "".
inline std::map<std::string, std::string> FormFields(const std::string& text) {
  std::map<std::string, std::string> fields;
  size_t at = 0;
  while (at <= text.size()) {
    size_t end = text.find('&', at);
    if (end == std::string::npos) end = text.size();
    std::string pair = text.substr(at, end - at);
    if (!pair.empty()) {
      size_t equals = pair.find('=');
      std::string name = PercentDecoded(pair.substr(0, equals));
      std::string value = equals == std::string::npos ? "" : PercentDecoded(pair.substr(equals + 1));
      auto [it, fresh] = fields.emplace(name, value);
      if (!fresh) it->second.clear();
    }
    at = end + 1;
  }
  return fields;
}
