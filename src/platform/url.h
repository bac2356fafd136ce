// A URL parsed from text, standing for the platform's URL object.
#pragma once

#include <optional>
#include <string>

namespace platform {

class Url {
 public:
  // nullopt when the text is not an RFC 3986 URI reference (an absolute URI or a
  // relative reference); the text is kept unchanged otherwise.
  static std::optional<Url> parse(const std::string& text);

  const std::string& text() const { return text_; }
  // As written in the text, letter case kept (callers that treat schemes as
  // case-insensitive compare accordingly); empty for a relative reference.
  const std::string& scheme() const { return scheme_; }
  const std::string& host() const { return host_; }

 private:
  Url() = default;
  std::string text_;
  std::string scheme_;
  std::string host_;
};

}  // namespace platform
