/*
 * Checks the path helpers: joining with a single separator, taking and dropping the last component
 * with trailing separators ignored, and making a folder tree whose new levels get mode 0700 under
 * any umask.
 */
#include "core/paths.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>

namespace {

TEST(JoinPath, OneSeparatorBetweenParts) {
  EXPECT_EQ(core::joinPath("/a", "b"), "/a/b");
  EXPECT_EQ(core::joinPath("/a/", "b"), "/a/b");
  EXPECT_EQ(core::joinPath("/a", "/b"), "/a/b");
  EXPECT_EQ(core::joinPath("/", "b"), "/b");
  // An empty base yields the bare part, with no leading separator.
  EXPECT_EQ(core::joinPath("", "b"), "b");
}

TEST(LastPathComponent, TrailingSeparatorsIgnored) {
  // "/" is its own last component and "" stays empty; quotes, backslashes and line breaks inside a
  // name are kept.
  const std::pair<std::string, std::string> cases[] = {
      {"/a/b.pdf", "b.pdf"}, {"/a/b/", "b"}, {"/a/b//", "b"}, {"/", "/"},
      {"b.pdf", "b.pdf"},    {"", ""},       {"/a/it's \\ \n.pdf", "it's \\ \n.pdf"},
  };
  for (const auto& [path, last] : cases) EXPECT_EQ(core::lastPathComponent(path), last) << path;
}

TEST(DeletingLastPathComponent, TheFolderPart) {
  // Repeated separators before the name collapse ("/a//b.pdf" gives "/a"); a file at the root
  // gives "/", and a bare name or "/" itself gives "".
  const std::pair<std::string, std::string> cases[] = {
      {"/a/b.pdf", "/a"}, {"/a/b/", "/a"}, {"/a//b.pdf", "/a"}, {"/b.pdf", "/"}, {"b.pdf", ""}, {"/", ""},
  };
  for (const auto& [path, folder] : cases) EXPECT_EQ(core::deletingLastPathComponent(path), folder) << path;
}

// Every level made is the owner's alone, whatever the umask: one that allows everything, and one
// that takes the owner's own bits; a folder that exists keeps its mode.
TEST(MakeOwnerOnlyFolder, EveryLevelIs0700WhateverTheUmask) {
  namespace fs = std::filesystem;
  char pattern[] = "/tmp/paths-test-XXXXXX";
  // mkdtemp fills in the XXXXXX in place, so pattern then holds the created folder's path.
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const fs::path root = pattern;
  fs::create_directories(root / "kept");
  // kept gets mode 0750, so the final check can show that an existing level keeps its mode.
  fs::permissions(root / "kept", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  // With mask 0 a default mkdir would add group and other bits; 0277 also strips owner write, so a
  // plain mkdir would give 0500 and the next level could not be created inside it.
  for (mode_t mask : {mode_t{0}, mode_t{0277}}) {
    SCOPED_TRACE("umask " + std::to_string(mask));
    const fs::path made = root / "kept" / ("m" + std::to_string(mask));
    // umask returns the previous mask, which is restored right after the call so later tests see
    // the original.
    const mode_t before = umask(mask);
    // made is new too, so three levels are created; the trailing slash on "c/" must still produce
    // c itself.
    core::makeOwnerOnlyFolder((made / "b" / "c/").string());
    umask(before);
    for (const fs::path& level : {made, made / "b", made / "b" / "c"})
      EXPECT_EQ(fs::status(level).permissions() & fs::perms::all, fs::perms::owner_all) << level;
  }
  EXPECT_EQ(fs::status(root / "kept").permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  fs::remove_all(root);
}

}  // namespace
