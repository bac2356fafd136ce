#include "core/paths.h"

#include <gtest/gtest.h>

namespace {

TEST(JoinPath, OneSeparatorBetweenParts) {
  EXPECT_EQ(core::joinPath("/a", "b"), "/a/b");
  EXPECT_EQ(core::joinPath("/a/", "b"), "/a/b");
  EXPECT_EQ(core::joinPath("/a", "/b"), "/a/b");
  EXPECT_EQ(core::joinPath("/", "b"), "/b");
  EXPECT_EQ(core::joinPath("", "b"), "b");
}

TEST(LastPathComponent, TrailingSeparatorsIgnored) {
  const std::pair<std::string, std::string> cases[] = {
      {"/a/b.pdf", "b.pdf"}, {"/a/b/", "b"}, {"/a/b//", "b"}, {"/", "/"},
      {"b.pdf", "b.pdf"},    {"", ""},       {"/a/it's \\ \n.pdf", "it's \\ \n.pdf"},
  };
  for (const auto& [path, last] : cases) EXPECT_EQ(core::lastPathComponent(path), last) << path;
}

TEST(DeletingLastPathComponent, TheFolderPart) {
  const std::pair<std::string, std::string> cases[] = {
      {"/a/b.pdf", "/a"}, {"/a/b/", "/a"}, {"/a//b.pdf", "/a"}, {"/b.pdf", "/"}, {"b.pdf", ""}, {"/", ""},
  };
  for (const auto& [path, folder] : cases) EXPECT_EQ(core::deletingLastPathComponent(path), folder) << path;
}

}  // namespace
