// Printed files of the real service: names, the temporary name, device failures, raw sockets,
// and the server run across starts.
#include <gtest/gtest.h>
#include <cups/cups.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <pwd.h>
#include <sys/inotify.h>

#include <future>
#include <map>
#include <regex>
#include <sstream>

#include "printer/service_fixture.h"

namespace {

using namespace printer_test;

// A user for whom permission bits count, when the tests run as the superuser.
std::optional<uid_t> UnprivilegedUser() {
  if (geteuid() != 0) return std::nullopt;
  passwd* pw = getpwnam("nobody");
  return pw ? std::optional<uid_t>(pw->pw_uid) : std::optional<uid_t>(65534);
}

TEST_F(Service, JobNamesBecomePrintedFileNames) {
  Start();
  const std::string utf8 = "R\xc3\xa9sum\xc3\xa9 \xe2\x9c\x93";
  struct Row {
    std::optional<std::string> job_name;
    std::string prefix;
  };
  const Row rows[] = {
      {std::string("Report"), "Report_1_"},
      {std::nullopt, "Untitled_2_"},
      {std::string(""), "untitled_3_"},
      {std::string(150, 'n'), std::string(100, 'n') + "_4_"},
      {std::string("a/b\nc"), "a_b_c_5_"},
      {utf8, utf8 + "_6_"},
      // Invalid UTF-8 (a name the page could never be told of) becomes "_", byte by byte.
      {std::string("bad\xff\xfe\xc0\xafname"), "bad____name_7_"},
  };
  const fs::path folder = out() / "sign-myself";
  unsigned seed = 10;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.prefix);
    const std::string data = MakePdf(5000, seed++);
    fs::path doc = WriteDoc("doc.pdf", data);
    CommandResult res = r.job_name ? Ipptool(kSignUri, kPrintJobNamedTest, {{"job", *r.job_name}}, doc)
                                   : Ipptool(kSignUri, IppFile("print-pdf.test"), {{"format", "application/pdf"}}, doc);
    ASSERT_EQ(res.exit_code, 0) << res.output;
    ASSERT_TRUE(WaitPrinted(folder, r.prefix, data)) << testing::PrintToString(FilesIn(folder)) << Log();
    const std::string final_path = (folder / *PrintedFile(folder, r.prefix)).string();
    EXPECT_NE(Log().find("Saving print job to \"" + final_path + "\"."), std::string::npos) << Log();
  }
  // Job numbers are counted per queue.
  const std::string data = MakePdf(3000, 99);
  CommandResult res = Ipptool(kRequestUri, IppFile("print-pdf.test"), {{"format", "application/pdf"}},
                              WriteDoc("doc.pdf", data));
  ASSERT_EQ(res.exit_code, 0) << res.output;
  EXPECT_TRUE(WaitPrinted(out() / "request-signature", "Untitled_1_", data)) << Log();
  EXPECT_EQ(FilesIn(folder).size(), 7u);
  // Ours and the framework's other device schemes.
  res = Ipptool(kSystemUri, IppFile("system-schemes.test"));
  EXPECT_EQ(res.exit_code, 0) << res.output;
}

// The reproduction: a service started again within the same second gives its first job the name
// the last run's first job of the same name got. Here that file is planted for every second the
// job may start in; the new document takes the "-2" variant and the old file stays as it was.
TEST_F(Service, APrintedFileIsNeverReplaced) {
  const fs::path folder = out() / "sign-myself";
  fs::create_directories(folder);
  std::map<std::string, std::string> planted;
  const time_t now = time(nullptr);
  for (time_t t = now - 1; t <= now + 30; t++) {
    struct tm local {};
    localtime_r(&t, &local);
    char name[64];
    strftime(name, sizeof(name), "Contract_1_%Y%m%d_%H%M%S.pdf", &local);
    planted[name] = "an earlier run's contract of " + std::string(name);
    WriteFile(folder / name, planted[name]);
  }
  Start();
  const std::string data = MakePdf(8000, 5);
  ASSERT_TRUE(IppPrint(kSignUri, "Contract", WriteDoc("c.pdf", data), nullptr));
  ASSERT_TRUE(WaitFor([&] { return FilesIn(folder).size() == planted.size() + 1; }, 10000)) << Log();
  std::vector<std::string> added;
  for (const std::string& f : FilesIn(folder)) {
    if (planted.count(f))
      EXPECT_EQ(ReadTextFile(folder / f), planted[f]) << f;
    else
      added.push_back(f);
  }
  ASSERT_EQ(added.size(), 1u);
  EXPECT_TRUE(std::regex_match(added[0], std::regex("Contract_1_[0-9]{8}_[0-9]{6}-2\\.pdf"))) << added[0];
  EXPECT_TRUE(planted.count(added[0].substr(0, added[0].size() - 6) + ".pdf")) << added[0];
  EXPECT_EQ(ReadTextFile(folder / added[0]), data);
  EXPECT_NE(Log().find("Saved as \"" + (folder / added[0]).string() + "\": its name was taken."), std::string::npos)
      << Log();
}

TEST_F(Service, TwoQueuesPrintAtOnce) {
  Start();
  const std::string a = MakePdf(4 << 20, 1), b = MakePdf(4 << 20, 2);
  fs::path da = WriteDoc("a.pdf", a), db = WriteDoc("b.pdf", b);
  auto ja = std::async(std::launch::async, [&] { return IppPrint(kSignUri, "Both", da, nullptr); });
  auto jb = std::async(std::launch::async, [&] { return IppPrint(kRequestUri, "Both", db, nullptr); });
  EXPECT_TRUE(ja.get());
  EXPECT_TRUE(jb.get());
  EXPECT_TRUE(WaitPrinted(out() / "sign-myself", "Both_1_", a)) << Log();
  EXPECT_TRUE(WaitPrinted(out() / "request-signature", "Both_1_", b)) << Log();
}

// The folder's file events in order: the job's file is created under its ".tmp" name only and
// appears under its final name by a rename once the job has ended.
TEST_F(Service, PrintedFileKeepsItsTemporaryNameUntilTheJobEnds) {
  Start();
  const fs::path folder = out() / "sign-myself";
  int in = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(in, 0);
  ASSERT_GE(inotify_add_watch(in, folder.c_str(), IN_CREATE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE), 0);
  const std::string data = MakePdf(30 << 20, 5);
  std::string output;
  ASSERT_TRUE(IppPrint(kSignUri, "Big", WriteDoc("big.pdf", data), &output)) << output;
  ASSERT_TRUE(WaitPrinted(folder, "Big_1_", data, 30000)) << Log();
  std::vector<std::string> events;
  alignas(inotify_event) char buf[8192];
  for (ssize_t n; (n = read(in, buf, sizeof(buf))) > 0;) {
    for (char* p = buf; p < buf + n;) {
      auto* e = reinterpret_cast<inotify_event*>(p);
      std::string kind = (e->mask & IN_CREATE)       ? "create"
                         : (e->mask & IN_MOVED_FROM) ? "moved-from"
                         : (e->mask & IN_MOVED_TO)   ? "moved-to"
                                                     : "closed";
      events.push_back(kind + " " + (e->len ? e->name : ""));
      p += sizeof(inotify_event) + e->len;
    }
  }
  close(in);
  const std::string final_name = *PrintedFile(folder, "Big_1_");
  const std::vector<std::string> want = {"create " + final_name + ".tmp", "closed " + final_name + ".tmp",
                                         "moved-from " + final_name + ".tmp", "moved-to " + final_name};
  EXPECT_EQ(events, want);
}

TEST_F(Service, UnwritableFolderStopsTheQueueUntilAccessIsBack) {
  const auto user = UnprivilegedUser();
  Start({}, std::nullopt, true, user);
  const fs::path folder = out() / "sign-myself";
  ASSERT_EQ(chmod(folder.c_str(), 0555), 0);
  const std::string data = MakePdf(6000, 3);
  std::string output;
  ASSERT_TRUE(IppPrint(kSignUri, "Later", WriteDoc("d.pdf", data), &output)) << output;
  char uri[1024];
  httpAssembleURIf(HTTP_URI_CODING_MOST, uri, sizeof(uri), "file", nullptr, nullptr, 0, "%s?ext=pdf", folder.c_str());
  ASSERT_TRUE(WaitLog("Unable to open device '" + std::string(uri) +
                      "', pausing queue until printer becomes available.")) << Log();
  // The framework writes the device message with its apostrophes escaped.
  EXPECT_NE(Log().find("[Device] Unable to create \\'" + folder.string() + "/Later_1_"), std::string::npos) << Log();
  EXPECT_TRUE(FilesIn(folder).empty());
  ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
  // The job start tries again every 5 seconds.
  EXPECT_TRUE(WaitPrinted(folder, "Later_1_", data, 15000)) << Log();
}

// A queue folder that has vanished is made again, one level, and the job lands in it. Anything
// else in its place (a stranger's file, a FIFO, a link to a folder) is never written to: the job
// waits with the device's error lines until a folder is back.
TEST_F(Service, VanishedQueueFolderIsMadeAgainAndNothingElseIsWrittenTo) {
  Start();
  const fs::path sign = out() / "sign-myself";
  fs::remove_all(sign);
  const std::string a = MakePdf(3000, 1), b = MakePdf(4000, 2);
  ASSERT_TRUE(IppPrint(kSignUri, "A", WriteDoc("a.pdf", a), nullptr));
  EXPECT_TRUE(WaitPrinted(sign, "A_1_", a)) << Log();
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(sign)));
  EXPECT_EQ(fs::status(sign).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_NE(Log().find("Made the missing queue folder '" + sign.string() + "' again."), std::string::npos) << Log();
  ASSERT_TRUE(IppPrint(kSignUri, "B", WriteDoc("b.pdf", b), nullptr));
  EXPECT_TRUE(WaitPrinted(sign, "B_2_", b)) << Log();

  const fs::path request = out() / "request-signature";
  const fs::path linked = dir_.path() / "linked";
  fs::create_directories(linked);
  const std::string stranger = "a stranger's text\n";
  struct Row {
    const char* what;
    std::function<void()> put;
  };
  const Row rows[] = {
      {"regular file", [&] { WriteFile(request, stranger); }},
      {"FIFO", [&] { ASSERT_EQ(mkfifo(request.c_str(), 0600), 0); }},
      {"link to a folder", [&] { fs::create_symlink(linked, request); }},
  };
  const std::string refused = "[Device] Unable to open \\'" + request.string() + "\\': " + strerror(ENOTDIR);
  auto count = [&] { return Occurrences(Log(), refused); };
  int job = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    fs::remove_all(request);
    r.put();
    const size_t before = count();
    const std::string name = "F" + std::to_string(++job);
    ASSERT_TRUE(IppPrint(kRequestUri, name, WriteDoc("f.pdf", a), nullptr));
    EXPECT_TRUE(WaitFor([&] { return count() > before; }, 10000)) << Log();
    if (job == 1) {
      EXPECT_TRUE(WaitLog("pausing queue until printer becomes available.")) << Log();
    }
    if (fs::is_regular_file(fs::symlink_status(request))) {
      EXPECT_EQ(ReadTextFile(request), stranger);
    }
    EXPECT_TRUE(fs::is_empty(linked));
    fs::remove(request);
    // The job start tries again every 5 seconds; the folder is then made again.
    EXPECT_TRUE(WaitPrinted(request, name + "_" + std::to_string(job) + "_", a, 15000)) << Log();
  }
}

// A job canceled while its start waits for the device: nothing was opened, so no file is made,
// and the queue goes on with the next job.
TEST_F(Service, JobCanceledWhileWaitingForItsDeviceLeavesNoFile) {
  Start();
  const fs::path folder = out() / "sign-myself";
  fs::remove_all(folder);
  ASSERT_EQ(mkfifo(folder.c_str(), 0600), 0);
  ASSERT_TRUE(IppPrint(kSignUri, "Gone", WriteDoc("g.pdf", MakePdf(3000, 1)), nullptr));
  ASSERT_TRUE(WaitLog("pausing queue until printer becomes available.")) << Log();
  CommandResult res = Ipptool(kSignUri, IppFile("cancel-job.test"), {{"job", "1"}});
  ASSERT_EQ(res.exit_code, 0) << res.output;
  fs::remove(folder);
  fs::create_directories(folder);
  const std::string data = MakePdf(4000, 2);
  ASSERT_TRUE(IppPrint(kSignUri, "Next", WriteDoc("n.pdf", data), nullptr));
  EXPECT_TRUE(WaitPrinted(folder, "Next_2_", data, 15000)) << Log();
  EXPECT_EQ(FilesIn(folder).size(), 1u) << testing::PrintToString(FilesIn(folder));
}

TEST_F(Service, RawSocketsListenOnLoopbackOnly) {
  // A TMPDIR of its own: raw jobs are spooled where the framework keeps its spool folder.
  fs::create_directories(dir_.path() / "tmp");
  Start({{"TMPDIR", (dir_.path() / "tmp").string()}});
  const std::string a = MakePdf(200000, 7);
  const std::string b = SmallPdf("by IPv6");
  ASSERT_TRUE(SendRaw(9100, a, "127.0.0.1"));
  ASSERT_TRUE(WaitPrinted(out() / "sign-myself", "Untitled_1_", a)) << Log();
  ASSERT_TRUE(SendRaw(9101, b, "::1"));
  ASSERT_TRUE(WaitPrinted(out() / "request-signature", "Untitled_1_", b)) << Log();
  ASSERT_TRUE(SendRaw(9100, b, "::1"));
  EXPECT_TRUE(WaitPrinted(out() / "sign-myself", "Untitled_2_", b)) << Log();

  // Nothing answers on this machine's other addresses.
  ifaddrs* list = nullptr;
  ASSERT_EQ(getifaddrs(&list), 0);
  int checked = 0;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || (i->ifa_flags & IFF_LOOPBACK)) continue;
    int family = i->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    char addr[INET6_ADDRSTRLEN];
    const void* raw = family == AF_INET ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr)
                                        : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr);
    inet_ntop(family, raw, addr, sizeof(addr));
    if (family == AF_INET6 && IN6_IS_ADDR_LINKLOCAL(&reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr)) continue;
    for (int port : {9100, 9101, 8632}) {
      EXPECT_FALSE(PortAccepts(port, addr)) << addr << ":" << port;
      checked++;
    }
  }
  freeifaddrs(list);
  RecordProperty("non_loopback_ports_checked", checked);
}

// The state is written at most about once a second while the service runs; what changed since
// the last write is written when it stops.
TEST_F(Service, StateFileIsCurrentWhenTheServiceStops) {
  const fs::path state = StateFile();
  Start();
  constexpr int kJobs = 6;
  for (int i = 1; i <= kJobs; i++) {
    const std::string data = MakePdf(2000, i);
    ASSERT_TRUE(IppPrint(kSignUri, "Kept", WriteDoc("k.pdf", data), nullptr));
    ASSERT_TRUE(WaitPrinted(out() / "sign-myself", "Kept_" + std::to_string(i) + "_", data)) << Log();
  }
  service_->Stop();
  ASSERT_TRUE(service_->Exited());
  const std::string text = ReadTextFile(state);
  EXPECT_NE(text.find("NextJobId " + std::to_string(kJobs + 1) + "\n"), std::string::npos) << text;
}

// A second start in the same folders, after the first run ended.
class Restart : public Service {
 protected:
  // Starts again with a fresh log and no printed files of the first run; its state file lists
  // both queues, which are made afresh and drop their saved entries.
  void StartAgain() {
    fs::remove(log_);
    for (auto& f : FilesIn(out() / "sign-myself")) fs::remove(out() / "sign-myself" / f);
    Start();
    for (const char* q : {"Sign Myself (Inkora)", "Request Signature (Inkora)"})
      EXPECT_NE(Log().find("Printer '" + std::string(q) +
                           "' already exists, dropping duplicate printer and job history in state file."),
                std::string::npos)
          << Log();
  }
};

// While the service runs, a job that ended is in the state file within about 3 s (the run loop
// alone would idle up to 30 s first), so a kill soon after loses nothing of it.
TEST_F(Restart, StateFileHoldsAFinishedJobWithinSecondsAndSurvivesAKill) {
  const fs::path state = StateFile();
  Start({{"INKORA_LOG_LEVEL", "debug"}});
  const std::string a = MakePdf(3000, 1);
  ASSERT_TRUE(IppPrint(kSignUri, "Kept", WriteDoc("a.pdf", a), nullptr));
  ASSERT_TRUE(WaitPrinted(out() / "sign-myself", "Kept_1_", a)) << Log();
  // The first job's line, completed (job-state 9), and the queue's next job number after it.
  auto holds_job = [&] {
    std::istringstream text(fs::exists(state) ? ReadTextFile(state) : "");
    bool job = false, next = false;
    for (std::string line; std::getline(text, line);) {
      next = next || line == "NextJobId 2";
      job = job || (line.rfind("Job ", 0) == 0 && line.find(" id=\"1\"") != std::string::npos &&
                    line.find(" name=\"Kept\"") != std::string::npos && line.find(" state=\"9\"") != std::string::npos);
    }
    return job && next;
  };
  // A generous ceiling over the promised 3 s, well short of the run loop's 30 s idle.
  ASSERT_TRUE(WaitFor(holds_job, 10000)) << (fs::exists(state) ? ReadTextFile(state) : "no state file");
  EXPECT_NE(Log().find("Saving state/config changes."), std::string::npos) << Log();

  service_->Signal(SIGKILL);
  ASSERT_TRUE(service_->WaitExit(5000));
  EXPECT_TRUE(holds_job());
  // The killed run's file was read whole: as at every start, both queues are made afresh and drop
  // their saved entries with the job history, and job numbers start at 1 again.
  StartAgain();
  const std::string b = MakePdf(3100, 2);
  ASSERT_TRUE(IppPrint(kSignUri, "Kept", WriteDoc("b.pdf", b), nullptr));
  EXPECT_TRUE(WaitPrinted(out() / "sign-myself", "Kept_1_", b)) << Log();
}

TEST_F(Restart, SecondStartKeepsQueuesAndRestartsJobNumbers) {
  const fs::path state = StateFile();
  Start();
  const std::string a = MakePdf(3000, 1);
  ASSERT_TRUE(IppPrint(kSignUri, "Run", WriteDoc("a.pdf", a), nullptr));
  ASSERT_TRUE(WaitPrinted(out() / "sign-myself", "Run_1_", a)) << Log();
  ASSERT_TRUE(IppPrint(kSignUri, "Run", WriteDoc("a.pdf", a), nullptr));
  ASSERT_TRUE(WaitPrinted(out() / "sign-myself", "Run_2_", a)) << Log();
  // The state is saved at the run loop's next pass after the job ended.
  ASSERT_TRUE(WaitFor([&] { return fs::exists(state) && ReadTextFile(state).find("Request Signature (Inkora)") != std::string::npos; }, 10000))
      << Log();
  service_->Stop();
  ASSERT_TRUE(service_->Exited());

  // Options in the user's configuration file have no effect.
  WriteFile(home() / "Library/Application Support/Inkora Tavrin.conf",
            "# comment\n\nlog-level=debug port=8700\nlisten-hostname=* spool-directory=/nonexistent\n");
  StartAgain();
  EXPECT_EQ(Log().find("D ["), std::string::npos);
  EXPECT_FALSE(PortAccepts(8700));
  // Queue numbers 1 and 2 (raw socket ports), job numbers from 1 again.
  const std::string b = MakePdf(2500, 2), c = MakePdf(2600, 3);
  ASSERT_TRUE(SendRaw(9100, b, "127.0.0.1"));
  EXPECT_TRUE(WaitPrinted(out() / "sign-myself", "Untitled_1_", b)) << Log();
  ASSERT_TRUE(SendRaw(9101, c, "127.0.0.1"));
  EXPECT_TRUE(WaitPrinted(out() / "request-signature", "Untitled_1_", c)) << Log();
}

}  // namespace
