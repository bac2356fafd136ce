#include "platform/url.h"

#include <uriparser/Uri.h>

namespace platform {

namespace {

std::string rangeText(const UriTextRangeA& range) {
  if (!range.first || !range.afterLast) return {};
  return std::string(range.first, range.afterLast);
}

}  // namespace

std::optional<Url> Url::parse(const std::string& text) {
  UriUriA uri;
  const char* errorPos = nullptr;
  // The explicit end makes an embedded NUL a character the grammar refuses.
  if (uriParseSingleUriExA(&uri, text.data(), text.data() + text.size(), &errorPos) != URI_SUCCESS)
    return std::nullopt;
  Url url;
  url.text_ = text;
  url.scheme_ = rangeText(uri.scheme);
  url.host_ = rangeText(uri.hostText);
  uriFreeUriMembersA(&uri);
  return url;
}

}  // namespace platform
