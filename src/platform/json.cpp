#include "platform/json.h"

#include <utility>
#include <vector>

namespace platform {

namespace {

// Counts brackets outside strings. For every prefix that parses, this is the
// parser's own nesting, and the parser stops at the first byte that does not.
bool textNestsDeeperThan(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool inString = false, escaped = false;
  for (char c : text) {
    if (inString) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

// Walks the value with a stack of its own, so any depth can be measured.
bool valueNestsDeeperThan(const nlohmann::json& value, std::size_t limit) {
  std::vector<std::pair<const nlohmann::json*, std::size_t>> pending{{&value, 0}};
  while (!pending.empty()) {
    auto [item, depth] = pending.back();
    pending.pop_back();
    if (!item->is_structured()) continue;
    if (depth + 1 > limit) return true;
    for (const nlohmann::json& member : *item) pending.emplace_back(&member, depth + 1);
  }
  return false;
}

}  // namespace

std::optional<nlohmann::json> jsonRead(std::string_view text) {
  if (textNestsDeeperThan(text, kJsonMaxDepth)) return std::nullopt;
  nlohmann::json value = nlohmann::json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded() || !(value.is_object() || value.is_array())) return std::nullopt;
  return value;
}

std::optional<std::string> jsonWrite(const nlohmann::json& value) {
  if (valueNestsDeeperThan(value, kJsonMaxDepth)) return std::nullopt;
  std::string compact;
  try {
    compact = value.dump(-1, ' ', /*ensure_ascii=*/false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  // Outside strings compact JSON has no solidus, so every one is inside a string.
  std::string out;
  out.reserve(compact.size());
  for (char c : compact) {
    if (c == '/') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace platform
