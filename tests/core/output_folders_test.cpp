/*
 * Checks how a file's parent folder name picks its queue label, how the output base folder is
 * chosen from INKORA_OUTPUT_DIR and HOME, and the names and order of the queue folders. The
 * environment test sets both variables for each case and puts HOME back at the end.
 */
#include "core/output_folders.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

namespace {

// Only a direct parent named exactly request-signature, compared case-sensitively, gives
// request_signature; deeper nesting, other case, a suffix or no parent all fall back to
// sign_myself.
TEST(FolderLabel, RequestSignatureOnlyForExactParentName) {
  const std::pair<std::string, std::string> cases[] = {
      {"/b/request-signature/x.pdf", "request_signature"},
      {"/b/sign-myself/x.pdf", "sign_myself"},
      {"/b/request-signature/sub/x.pdf", "sign_myself"},
      {"/b/Request-Signature/x.pdf", "sign_myself"},
      {"/b/request-signature2/x.pdf", "sign_myself"},
      {"request-signature/x.pdf", "request_signature"},
      {"x.pdf", "sign_myself"},
      {"/x.pdf", "sign_myself"},
  };
  for (const auto& [path, label] : cases) EXPECT_EQ(core::folderLabelForFile(path), label) << path;
}

// Sets or unsets the two variables for one case.
void setVariable(const char* name, const std::optional<std::string>& value) {
  // nullopt unsets the variable instead of setting it to empty, so the cases can test unset and
  // empty apart.
  if (value)
    setenv(name, value->c_str(), 1);
  else
    unsetenv(name);
}

TEST(OutputBaseDirectory, EnvironmentThenHomeThenWorkingFolder) {
  struct Case {
    const char* what;
    std::optional<std::string> outputDir, home;
    std::string base;
  };
  // A non-empty INKORA_OUTPUT_DIR is returned untouched, even when relative with "..". Otherwise
  // the default sits under HOME, and a trailing slash on HOME still gives a single separator. With
  // HOME empty or unset, the base is the relative "InkoraPrint".
  const Case cases[] = {
      {"set: taken unchanged", "relative/../out", "/home/tester", "relative/../out"},
      {"empty: the default under HOME", "", "/home/tester", "/home/tester/Library/Application Support/InkoraPrint"},
      {"unset: the default under HOME", std::nullopt, "/home/tester/",
       "/home/tester/Library/Application Support/InkoraPrint"},
      // As the printer service has it: "InkoraPrint" in the working folder.
      {"HOME unset", std::nullopt, std::nullopt, "InkoraPrint"},
      {"HOME empty", "", "", "InkoraPrint"},
      {"HOME unset, set value still wins", "/out", std::nullopt, "/out"},
  };
  // setenv changes the whole process, so HOME is saved here and restored after the loop;
  // INKORA_OUTPUT_DIR is simply unset afterwards.
  const char* savedHome = getenv("HOME");
  std::optional<std::string> home = savedHome ? std::optional<std::string>(savedHome) : std::nullopt;
  for (const Case& c : cases) {
    setVariable("INKORA_OUTPUT_DIR", c.outputDir);
    setVariable("HOME", c.home);
    EXPECT_EQ(core::OutputBaseDirectory(), c.base) << c.what;
  }
  setVariable("HOME", home);
  unsetenv("INKORA_OUTPUT_DIR");
}

TEST(OutputQueues, FoldersInCreationOrder) {
  // Exactly two queues. A trailing separator on the base is not doubled ("/base/" gives
  // "/base/sign-myself"), and the first array element is kSignMyselfQueue itself, by address.
  ASSERT_EQ(std::size(core::kOutputQueues), 2u);
  EXPECT_EQ(core::queueFolderPath("/base/", core::kSignMyselfQueue), "/base/sign-myself");
  EXPECT_EQ(core::queueFolderPath("InkoraPrint", core::kRequestSignatureQueue), "InkoraPrint/request-signature");
  EXPECT_EQ(&core::kOutputQueues[0], &core::kSignMyselfQueue);
}

}  // namespace
