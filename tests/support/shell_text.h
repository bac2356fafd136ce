// Text for shell command lines built by tests.
#pragma once

#include <string>

// A text quoted for the shell.
inline std::string ShellQuoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}
