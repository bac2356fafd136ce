/*
 * Checks the reload limit of PageReloads: per the table, a third page end less than 60 s after the
 * first of the last three ends refuses the reload, exactly 60 s still allows it, and once refused
 * every later end is refused too.
 */
#include "app/page_reloads.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

TEST(PageReloads, TheThirdEndWithinAMinuteStopsThePageForGood) {
  const PageReloads::Clock::time_point t0{};
  struct Row {
    const char* what;
    std::vector<std::chrono::milliseconds> ends;  // after t0
    std::vector<bool> reloads;
  };
  const Row rows[] = {
      {"one end", {0ms}, {true}},
      {"two ends at once", {0ms, 0ms}, {true, true}},
      {"three within a minute", {0ms, 10s, 59'999ms}, {true, true, false}},
      {"three, the first a minute before the third", {0ms, 10s, 60s}, {true, true, true}},
      {"ends spread out", {0ms, 40s, 80s, 120s, 160s}, {true, true, true, true, true}},
      {"stopped stays stopped", {0ms, 1s, 2s, 200s, 400s}, {true, true, false, false, false}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    PageReloads reloads;
    std::vector<bool> got;
    // All ends of a row go in order to one object, so each answer depends on the ends before it.
    for (auto at : row.ends) got.push_back(reloads.mayReloadAfterEndAt(t0 + at));
    EXPECT_EQ(got, row.reloads);
    // stopped() must match the last answer of every row.
    EXPECT_EQ(reloads.stopped(), !row.reloads.back());
  }
}
