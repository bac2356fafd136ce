#pragma once

#include <string>

// Makes text safe inside a single-quoted string literal of the page's scripts:
// backslash doubled first, then ' -> \', line feed -> \n, carriage return -> \r.
std::string EscapeForJSSingleQuotes(const std::string& text);
