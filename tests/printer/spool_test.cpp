// The spool folder against other local users: where documents wait before they print is the
// user's alone, from the start and after it vanishes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "printer/service_fixture.h"

namespace {

using namespace printer_test;

constexpr uid_t kOtherUser = 65534;

// Owner and permission bits, looked at without following a link.
struct Owned {
  uid_t uid;
  mode_t mode;
  bool operator==(const Owned&) const = default;
};
std::optional<Owned> OwnerOf(const fs::path& p) {
  struct stat info;
  if (lstat(p.c_str(), &info)) return std::nullopt;
  return Owned{info.st_uid, info.st_mode & 07777};
}
void PrintTo(const Owned& o, std::ostream* os) { *os << "uid " << o.uid << " mode " << std::oct << o.mode; }

int LastPid() {
  std::ifstream in("/proc/sys/kernel/ns_last_pid");
  int pid = 0;
  in >> pid;
  return pid;
}

// The reproduction: another user made the framework's old spool folders (0777) for the next
// process numbers, each with a 0666 file of theirs hard-linked under the name the first job
// "Contract" gets there. The service spools in a fresh folder of its own, owner-only, in the
// user's runtime folder; the document never reaches the planted file.
TEST_F(Service, SpoolFoldersPlantedByAnotherUserNeverGetADocument) {
  if (geteuid() != 0) GTEST_SKIP() << "planting files as another user needs the superuser";
  const fs::path tmp = dir_.path() / "tmp";
  fs::create_directories(tmp);
  const fs::path loot = tmp / "loot";
  WriteFile(loot, "");
  ASSERT_EQ(chown(loot.c_str(), kOtherUser, kOtherUser), 0);
  ASSERT_EQ(chmod(loot.c_str(), 0666), 0);
  const int from = LastPid() + 1, to = from + 400;
  for (int pid = from; pid < to; pid++) {
    const fs::path folder = tmp / ("pappl" + std::to_string(pid) + ".d");
    ASSERT_EQ(mkdir(folder.c_str(), 0777), 0);
    ASSERT_EQ(chmod(folder.c_str(), 0777), 0);
    ASSERT_EQ(chown(folder.c_str(), kOtherUser, kOtherUser), 0);
    ASSERT_EQ(link(loot.c_str(), (folder / "p00001j000000001-contract.pdf").c_str()), 0);
  }
  Start({{"TMPDIR", tmp.string()}});
  // Other processes of the machine may have taken the numbers planted for the service.
  RecordProperty("service_pid_was_planted", service_->pid() >= from && service_->pid() < to);

  const std::string contract = MakePdf(30000, 1);
  ASSERT_TRUE(IppPrint(kSignUri, "Contract", WriteDoc("contract.pdf", contract), nullptr));
  ASSERT_TRUE(WaitPrinted(out() / "sign-myself", "Contract_1_", contract)) << Log();
  const std::string raw = MakePdf(30000, 2);
  ASSERT_TRUE(RawPrint(9100, raw));
  ASSERT_TRUE(WaitPrinted(out() / "sign-myself", "Untitled_2_", raw)) << Log();

  EXPECT_EQ(fs::file_size(loot), 0u);
  EXPECT_EQ(fs::hard_link_count(loot), 1u + (to - from));
  const fs::path spool = SpoolFolder();
  ASSERT_FALSE(spool.empty()) << "no spool folder of the service in " << run();
  EXPECT_EQ(OwnerOf(spool), (Owned{geteuid(), 0700}));
}

// Where the service puts its spool folder: in the runtime folder when that is the user's alone,
// else inside the base folder (one that exists keeps its mode); a base folder that others may
// write into takes none, and then no system starts and nothing is left behind.
TEST_F(Service, SpoolFolderIsMadeOnlyWhereNobodyElseCanReachIt) {
  struct Row {
    const char* what;
    bool runtime;
    mode_t base_mode;  // of an existing base folder; 0: none made first
    bool starts;
  };
  const Row rows[] = {
      {"runtime folder", true, 0, true},
      {"no runtime folder, a base folder there already", false, 0755, true},
      {"no runtime folder, a base folder others may write into", false, 0777, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    fs::remove_all(out());
    if (r.base_mode) {
      fs::create_directories(out());
      ASSERT_EQ(chmod(out().c_str(), r.base_mode), 0);
    }
    fs::remove(dir_.path() / "service.log");
    Start({{"XDG_RUNTIME_DIR", r.runtime ? std::optional(run().string()) : std::nullopt}}, std::nullopt, r.starts);
    if (!r.starts) {
      EXPECT_EQ(service_->WaitExit(10000), std::optional<int>(1)) << Log();
      EXPECT_TRUE(fs::is_empty(out()));
      continue;
    }
    const fs::path spool = SpoolFolder(r.runtime ? run() : out());
    ASSERT_FALSE(spool.empty()) << Log();
    EXPECT_EQ(OwnerOf(spool), (Owned{geteuid(), 0700}));
    const std::string data = MakePdf(4000, 3);
    ASSERT_TRUE(RawPrint(9100, data));
    EXPECT_TRUE(WaitPrinted(out() / "sign-myself", "Untitled_1_", data)) << Log();
    service_->Stop();
    ASSERT_TRUE(service_->Exited());
  }
}

// A spool folder that vanishes while the service runs is made again, owner-only, and both kinds
// of job print. A folder that others may reach in its place is never written into: the jobs
// fail with a log line, and once it is gone the next ones print.
TEST_F(Service, VanishedSpoolFolderIsMadeAgainOwnerOnlyAndNothingElseTakesItsPlace) {
  Start();
  const fs::path spool = SpoolFolder();
  ASSERT_FALSE(spool.empty());
  const fs::path sign = out() / "sign-myself";
  int job = 0;
  auto print_both = [&](unsigned seed) {
    const std::string ipp = MakePdf(20000, seed), raw = MakePdf(20000, seed + 1);
    const std::string ipp_prefix = "Again_" + std::to_string(++job) + "_";
    EXPECT_TRUE(IppPrint(kSignUri, "Again", WriteDoc("again.pdf", ipp), nullptr));
    EXPECT_TRUE(WaitPrinted(sign, ipp_prefix, ipp)) << Log();
    EXPECT_TRUE(RawPrint(9100, raw));
    EXPECT_TRUE(WaitPrinted(sign, "Untitled_" + std::to_string(++job) + "_", raw)) << Log();
  };

  fs::remove_all(spool);
  print_both(1);
  EXPECT_EQ(OwnerOf(spool), (Owned{geteuid(), 0700}));
  EXPECT_NE(Log().find("Made the missing spool folder '" + spool.string() + "' again."), std::string::npos)
      << Log();

  struct Row {
    const char* what;
    mode_t mode;
    uid_t uid;
  };
  std::vector<Row> rows = {{"open to everyone", 0777, geteuid()}};
  if (geteuid() == 0) rows.push_back({"another user's", 0700, kOtherUser});
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    fs::remove_all(spool);
    ASSERT_EQ(mkdir(spool.c_str(), r.mode), 0);
    ASSERT_EQ(chmod(spool.c_str(), r.mode), 0);
    ASSERT_EQ(lchown(spool.c_str(), r.uid, r.uid), 0);
    const size_t log_from = Log().size();
    // The refused IPP job still takes its number.
    ++job;
    std::string output;
    EXPECT_FALSE(IppPrint(kSignUri, "Refused", WriteDoc("refused.pdf", MakePdf(5000, 7)), &output)) << output;
    EXPECT_TRUE(RawPrint(9100, MakePdf(5000, 8)));
    EXPECT_TRUE(WaitFor([&] {
      return Log().find("Unable to create spool file for socket print job", log_from) != std::string::npos;
    }, 10000)) << Log();
    EXPECT_NE(Log().find("Unable to use the spool folder '" + spool.string() + "' (it must be this user's alone): " +
                         strerror(EPERM), log_from),
              std::string::npos)
        << Log().substr(log_from);
    EXPECT_TRUE(fs::is_empty(spool));
    EXPECT_EQ(OwnerOf(spool), (Owned{r.uid, r.mode}));
  }
  const std::set<std::string> printed = PdfNamesIn(sign);
  EXPECT_EQ(printed.size(), 2u) << testing::PrintToString(printed);

  fs::remove_all(spool);
  print_both(11);
  EXPECT_EQ(OwnerOf(spool), (Owned{geteuid(), 0700}));
}

}  // namespace
