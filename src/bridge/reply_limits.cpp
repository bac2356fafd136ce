/*
 * Puts the page's per-reply cap and the shared in-flight budget on a request.
 */
#include "bridge/reply_limits.h"

namespace bridge {

std::shared_ptr<platform::UrlReplyBudget> pageReplyBudget() {
  // A function-local static is made once, thread-safely, on the first call, so every request gets
  // this same budget.
  static const auto budget = std::make_shared<platform::UrlReplyBudget>(kPageRepliesInFlightBytes);
  return budget;
}

void limitReplyForPage(platform::UrlRequest& request) {
  request.replyLimit = kPageReplyLimitBytes;
  request.replyBudget = pageReplyBudget();
}

}  // namespace bridge
