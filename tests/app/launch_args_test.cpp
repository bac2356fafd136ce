/*
 * Checks argumentsRequestHidden against a table of argument vectors: per the table, only an
 * argument after the program name that exactly equals "--hidden" asks for a hidden start.
 */
#include "app/launch_args.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

struct ScanCase {
  std::vector<const char*> argv;
  bool hidden;
};

TEST(ArgumentsRequestHidden, Table) {
  const std::vector<ScanCase> cases = {
      {{"inkora-print"}, false},
      {{"inkora-print", "--hidden"}, true},
      {{"inkora-print", "a", "b", "--hidden"}, true},
      {{"inkora-print", "--hidden", "--hidden"}, true},
      {{"inkora-print", "--HIDDEN"}, false},
      {{"inkora-print", "-hidden"}, false},
      {{"inkora-print", "---hidden"}, false},
      {{"inkora-print", "--hidden=1"}, false},
      {{"inkora-print", "--hidden "}, false},
      {{"inkora-print", " --hidden"}, false},
      {{"inkora-print", "hidden"}, false},
      {{"inkora-print", ""}, false},
      {{"--hidden"}, false},                // the program name is never compared
      {{"--hidden", "--hidden"}, true},
      {{"inkora-print", "inkoraprinter://x?--hidden"}, false},
  };
  for (const auto& c : cases) {
    std::vector<const char*> argv = c.argv;
    // The closing null mirrors a real argv, whose element at argc is null; the count passed below
    // still covers only the real arguments.
    argv.push_back(nullptr);
    std::string shown;
    // Brackets make empty or space-padded arguments visible in a failure message.
    for (const char* a : c.argv) shown += std::string("[") + a + "]";
    EXPECT_EQ(argumentsRequestHidden(static_cast<int>(c.argv.size()), argv.data()), c.hidden) << shown;
  }
}

}  // namespace
