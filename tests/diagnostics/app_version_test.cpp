#include "diagnostics/app_version.h"
#include "support/test_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

TEST(AppVersionFromBundle, KeepsNonEmptyStringsElseUnknown) {
  TempDir temp;
  const fs::path& dir = temp.path();
  const std::pair<const char*, std::string> cases[] = {
      {R"({"CFBundleShortVersionString":"2.4.1"})", "2.4.1"},
      {R"({"CFBundleShortVersionString":" "})", " "},
      {R"({"CFBundleShortVersionString":"1.0'b\\"})", "1.0'b\\"},
      {R"({"CFBundleShortVersionString":""})", "unknown"},
      {R"({"CFBundleShortVersionString":5})", "unknown"},
      {R"({"CFBundleShortVersionString":null})", "unknown"},
      {R"({"CFBundleName":"x"})", "unknown"},
      {"not json", "unknown"},
      {nullptr, "unknown"},  // no info file at all
  };
  for (const auto& [info, expected] : cases) {
    fs::remove(dir / "Info.json");
    if (info) std::ofstream(dir / "Info.json") << info;
    EXPECT_EQ(appVersionFromBundle(platform::Bundle(dir)), expected) << (info ? info : "(none)");
  }
  // A folder where the file should be cannot be read.
  fs::remove(dir / "Info.json");
  fs::create_directory(dir / "Info.json");
  EXPECT_EQ(appVersionFromBundle(platform::Bundle(dir)), "unknown");
}

TEST(AppVersionString, BuildBundleVersionSameForEveryThread) {
  std::vector<const std::string*> seen(16);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = &AppVersionString(); });
  for (auto& thread : threads) thread.join();
  for (const std::string* value : seen) EXPECT_EQ(value, seen[0]);
  // The test runs from build/bin, beside the build's resource folder.
  EXPECT_NE(*seen[0], "unknown");
  EXPECT_FALSE(seen[0]->empty());
}

}  // namespace
