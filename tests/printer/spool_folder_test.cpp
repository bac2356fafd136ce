// The spool folder's place, its making and its name, in this process.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <regex>

#include "printer/service_harness.h"
#include "printer/spool_folder.h"

namespace {

using namespace printer_test;

constexpr uid_t kOtherUser = 65534;

// The runtime folder is taken only when it is an absolute path to a folder (not a link) of the
// user's that nobody else may enter.
TEST(SpoolFolder, RuntimeFolderOnlyWhenItIsTheUsersAlone) {
  TempDir dir;
  const fs::path d = dir.path();
  auto folder = [&](const std::string& name, mode_t mode) {
    fs::create_directories(d / name);
    chmod((d / name).c_str(), mode);
    return (d / name).string();
  };
  struct Row {
    const char* what;
    std::function<std::optional<std::string>()> value;
    bool taken;
    bool needs_root = false;
  };
  const Row rows[] = {
      {"owner-only folder", [&] { return folder("own", 0700); }, true},
      {"unset", [] { return std::nullopt; }, false},
      {"empty", [] { return std::string(); }, false},
      {"relative", [&] { return std::string("own"); }, false},
      {"others may enter it", [&] { return folder("open", 0711); }, false},
      {"a link to an owner-only folder",
       [&] {
         fs::create_symlink(folder("target", 0700), d / "link");
         return (d / "link").string();
       },
       false},
      {"a regular file",
       [&] {
         WriteFile(d / "file", "");
         return (d / "file").string();
       },
       false},
      {"another user's",
       [&] {
         const std::string p = folder("other", 0700);
         return lchown(p.c_str(), kOtherUser, kOtherUser) == 0 ? p : std::string();
       },
       false, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    if (r.needs_root && geteuid() != 0) continue;
    const std::optional<std::string> value = r.value();
    if (value)
      setenv("XDG_RUNTIME_DIR", value->c_str(), 1);
    else
      unsetenv("XDG_RUNTIME_DIR");
    EXPECT_EQ(runtime_spool_parent(), r.taken ? *value : std::string());
  }
  unsetenv("XDG_RUNTIME_DIR");

  // A base folder may be read by others, never written.
  EXPECT_TRUE(is_owners_folder(folder("base-755", 0755).c_str()));
  EXPECT_FALSE(is_owners_folder(folder("base-775", 0775).c_str()));
  EXPECT_FALSE(is_owners_folder(folder("base-1777", 01777).c_str()));
  EXPECT_FALSE(is_owners_folder((d / "link").c_str()));
}

// Made fresh, 0700 whatever the file-creation mask, under a name that tells whose it is; made
// again when it vanishes, and refused when something else is in its place.
TEST(SpoolFolder, MadeFreshOwnerOnlyAndMadeAgain) {
  TempDir dir;
  const mode_t old_mask = umask(0);
  const bool made = make_spool_folder(dir.path().c_str());
  umask(old_mask);
  ASSERT_TRUE(made) << strerror(errno);
  const fs::path spool = spool_folder_path();
  EXPECT_EQ(spool.parent_path(), dir.path());
  EXPECT_TRUE(std::regex_match(spool.filename().string(),
                               std::regex("\\.inkora-spool-" + std::to_string(getpid()) + "-[A-Za-z0-9]{6}")));
  EXPECT_EQ(spool_folder_pid(spool.filename().c_str()), getpid());
  EXPECT_TRUE(is_spool_folder(spool.c_str()));
  EXPECT_FALSE(is_spool_folder((spool.string() + "/").c_str()));
  EXPECT_EQ(fs::status(spool).permissions() & fs::perms::all, fs::perms::owner_all);

  fs::remove(spool);
  EXPECT_TRUE(ensure_spool_folder(nullptr));
  EXPECT_EQ(fs::symlink_status(spool).permissions() & fs::perms::all, fs::perms::owner_all);

  fs::remove(spool);
  ASSERT_EQ(mkdir(spool.c_str(), 0777), 0);
  ASSERT_EQ(chmod(spool.c_str(), 0777), 0);
  EXPECT_FALSE(ensure_spool_folder(nullptr));
  fs::remove(spool);
  fs::create_symlink(dir.path(), spool);
  EXPECT_FALSE(ensure_spool_folder(nullptr));
  fs::remove(spool);
  ASSERT_TRUE(ensure_spool_folder(nullptr));

  remove_spool_folder();
  EXPECT_FALSE(fs::exists(spool));
  EXPECT_STREQ(spool_folder_path(), "");

  // A parent whose path leaves the framework's spool file names no room is refused.
  const fs::path deep = dir.path() / std::string(150, 'd');
  fs::create_directories(deep);
  EXPECT_FALSE(make_spool_folder(deep.c_str()));
  EXPECT_EQ(errno, ENAMETOOLONG);
  EXPECT_TRUE(fs::is_empty(deep));
}

TEST(SpoolFolder, OnlyNamesOfItsFormTellAProcess) {
  struct Row {
    const char* name;
    pid_t pid;
  };
  const Row rows[] = {
      {".inkora-spool-1234-aB3dE9", 1234}, {".inkora-spool-1234-aB3dE", 0}, {".inkora-spool-1234", 0},
      {".inkora-spool--1-aB3dE9", 0},      {".inkora-spool- 12-aB3dE9", 0}, {".inkora-spool-0-aB3dE9", 0},
      {"pappl1234.d", 0},                  {".inkora-spool-99999999999-aB3dE9", 0},
  };
  for (const Row& r : rows) EXPECT_EQ(spool_folder_pid(r.name), r.pid) << r.name;
}

}  // namespace
