// JSON text nested to a chosen depth, for the reader's depth limit.
#pragma once

#include <cstddef>
#include <string>

// DEPTH arrays (or objects with the member "a") around an empty one.
inline std::string NestedJsonText(size_t depth, bool objects) {
  std::string text;
  text.reserve(depth * 6);
  for (size_t i = 1; i < depth; ++i) text += objects ? "{\"a\":" : "[";
  text += objects ? "{}" : "[]";
  for (size_t i = 1; i < depth; ++i) text += objects ? "}" : "]";
  return text;
}
