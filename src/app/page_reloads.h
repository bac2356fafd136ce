// When the page's web process ends, the page is loaded again, but not in a
// loop: a page whose process ends a third time within a minute stays unloaded.
#pragma once

#include <chrono>
#include <deque>

class PageReloads {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kMostEnds = 3;
  static constexpr std::chrono::seconds kWithin{60};

  // Counts an end of the web process at NOW; true when the page may be loaded
  // again, false once this is the kMostEnds-th end within kWithin (and for
  // every end after that: a page that stopped stays stopped).
  bool mayReloadAfterEndAt(Clock::time_point now);
  bool stopped() const { return stopped_; }

 private:
  std::deque<Clock::time_point> ends_;
  bool stopped_ = false;
};
