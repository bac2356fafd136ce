/*
 * Keeps a sliding window of web-process end times and latches stopped once enough ends cluster.
 */
#include "app/page_reloads.h"

bool PageReloads::mayReloadAfterEndAt(Clock::time_point now) {
  if (stopped_) return false;
  ends_.push_back(now);
  while (!ends_.empty() && now - ends_.front() >= kWithin) ends_.pop_front();
  stopped_ = static_cast<int>(ends_.size()) >= kMostEnds;
  return !stopped_;
}
