#include "core/output_folders.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

TEST(FolderLabel, RequestSignatureOnlyForExactParentName) {
  const std::pair<std::string, std::string> cases[] = {
      {"/b/request-signature/x.pdf", "request_signature"},
      {"/b/sign-myself/x.pdf", "sign_myself"},
      {"/b/request-signature/sub/x.pdf", "sign_myself"},
      {"/b/Request-Signature/x.pdf", "sign_myself"},
      {"/b/request-signature2/x.pdf", "sign_myself"},
      {"request-signature/x.pdf", "request_signature"},
      {"x.pdf", "sign_myself"},
  };
  for (const auto& [path, label] : cases) EXPECT_EQ(FolderLabelForFile(path), label) << path;
}

TEST(OutputBaseDirectory, EnvironmentValueTakenUnchanged) {
  setenv("INKORA_OUTPUT_DIR", "relative/../out", 1);
  EXPECT_EQ(OutputBaseDirectory(), "relative/../out");
}

TEST(OutputBaseDirectory, EmptyValueMeansHomeFolder) {
  setenv("INKORA_OUTPUT_DIR", "", 1);
  setenv("HOME", "/home/tester", 1);
  EXPECT_EQ(OutputBaseDirectory(), "/home/tester/Library/Application Support/InkoraPrint");
  unsetenv("INKORA_OUTPUT_DIR");
  EXPECT_EQ(OutputBaseDirectory(), "/home/tester/Library/Application Support/InkoraPrint");
}

TEST(JoinPath, OneSeparatorBetweenParts) {
  EXPECT_EQ(JoinPath("/a", "b"), "/a/b");
  EXPECT_EQ(JoinPath("/a/", "b"), "/a/b");
  EXPECT_EQ(JoinPath("/a", "/b"), "/a/b");
  EXPECT_EQ(JoinPath("/", "b"), "/b");
}

}  // namespace
