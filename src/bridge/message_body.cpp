/*
 * Turns a page message's string body into a JSON object and reads string members from it.
 */
#include "bridge/message_body.h"

#include "platform/json.h"

namespace bridge {

std::optional<nlohmann::json> readJsonTextBody(const platform::ScriptValue& body) {
  if (!body.isString()) return std::nullopt;
  std::optional<nlohmann::json> parsed = platform::jsonRead(body.text);
  if (parsed && parsed->is_object()) return parsed;
  // Malformed or non-object text still yields an empty object, so callers see every key missing.
  return nlohmann::json::object();
}

std::optional<std::string> stringMember(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace bridge
