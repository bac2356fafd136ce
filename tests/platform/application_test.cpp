/*
 * Checks two argument helpers: startupIdTime takes the digits after the last _TIME mark as a
 * 32-bit number, giving 0 when there is no mark, no digit right after it, or a value above
 * 4294967295; urlArguments keeps only the arguments that begin with a scheme.
 */
#include "platform/application.h"

#include <gtest/gtest.h>

namespace {

TEST(StartupIdTime, TheNumberAfterTheLastTimeMarkOrNone) {
  struct Case {
    const char* id;
    std::uint32_t time;
  };
  const Case cases[] = {
      {"launcher-1234-host-inkora_TIME98765", 98765},
      {"a_TIME1_TIME2", 2},  // the last mark counts
      {"a_TIME42rest", 42},
      {"a_TIME4294967295", 4294967295u},
      {"a_TIME4294967296", 0},  // beyond 32 bits
      {"a_TIME", 0},
      {"a_TIMEx1", 0},
      {"no time at all", 0},
      {"", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(platform::startupIdTime(c.id), c.time) << c.id;
}

TEST(UrlArguments, OnlyTextsThatBeginWithASchemeCount) {
  // The drive path and the slash-led path with a colon are dropped, while a scheme made of
  // letters, +, . and - is kept.
  EXPECT_EQ(platform::urlArguments({"--hidden", "inkoraprinter://cb", "C:\\x", "/tmp/a:b", "a+b.c-d:x", "mailto:x"}),
            (std::vector<std::string>{"inkoraprinter://cb", "a+b.c-d:x", "mailto:x"}));
}

}  // namespace
