// What the service replies that the page receives may hold: token replies,
// metadata and the upload's answer are a few kilobytes, so one reply is capped
// far above that, and all replies in flight share one budget, so that neither
// one huge reply nor many at once take the application's memory with them. A
// reply past either ends its request with a size error for the page.
#pragma once

#include "platform/url_session.h"

#include <cstddef>
#include <memory>

namespace bridge {

inline constexpr std::size_t kPageReplyLimitBytes = 1024 * 1024;
inline constexpr std::size_t kPageRepliesInFlightBytes = 16 * kPageReplyLimitBytes;

// The budget that every reply for the page takes from, relays and upload alike.
std::shared_ptr<platform::UrlReplyBudget> pageReplyBudget();

// Sets the request's reply limit and budget to the page's.
void limitReplyForPage(platform::UrlRequest& request);

}  // namespace bridge
