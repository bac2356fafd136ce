// The real service under faults: a full disk, a job canceled while it is copied, what a killed
// service leaves, who may read the documents, and a second service beside a running one.
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <fstream>
#include <future>

#include "printer/ipp_request.h"
#include "printer/raw_http.h"
#include "printer/service_fixture.h"
#include "printer/small_file_system.h"
#include "support/held_port.h"

namespace {

using namespace printer_test;

fs::perms Mode(const fs::path& p) { return fs::symlink_status(p).permissions() & fs::perms::all; }
constexpr fs::perms kOwnerOnly = fs::perms::owner_all;
constexpr fs::perms kOwnerReadWrite = fs::perms::owner_read | fs::perms::owner_write;

// A process number that no process has now (a child that has ended and been reaped).
pid_t EndedPid() {
  pid_t pid = fork();
  if (pid == 0) _exit(0);
  waitpid(pid, nullptr, 0);
  return pid;
}

// The reproduction: a 3 MB PDF into a 1 MB file system. The job is aborted and leaves no file;
// the next one, with room, lands whole; once space taken by something else is back, printing
// works again.
TEST_F(Service, FullDiskAbortsTheJobAndLeavesNoFile) {
  SmallFileSystem disk(out(), "1m");
  if (!disk.mounted()) GTEST_SKIP() << "needs the superuser: a mount namespace with a small tmpfs";
  Start();
  const fs::path sign = out() / "sign-myself";
  const std::string big = MakePdf(3 << 20, 1);
  ASSERT_TRUE(IppPrint(kSignUri, "Big", WriteDoc("big.pdf", big), nullptr));
  ASSERT_TRUE(WaitLog("[Job 1] Aborted, job-impressions-completed=0.")) << Log();
  // The device closes just after the job's end is logged.
  EXPECT_TRUE(WaitFor([&] { return FilesIn(sign).empty(); }, 10000)) << testing::PrintToString(FilesIn(sign)) << Log();
  EXPECT_EQ(JobState(kSignResource, 1), IPP_JSTATE_ABORTED);
  EXPECT_NE(Log().find("[Job 1] Unable to write the document to the output device."), std::string::npos) << Log();
  EXPECT_NE(Log().find(std::string("\\': ") + strerror(ENOSPC)), std::string::npos) << Log();

  const std::string small = MakePdf(200000, 2);
  ASSERT_TRUE(IppPrint(kSignUri, "Small", WriteDoc("s.pdf", small), nullptr));
  EXPECT_TRUE(WaitPrinted(sign, "Small_2_", small)) << Log();

  // Something else takes the room; the job fails and leaves nothing; the room comes back.
  const fs::path filler = out() / "filler";
  WriteFile(filler, std::string(700000, 'x'));
  const std::string mid = MakePdf(300000, 3);
  ASSERT_TRUE(IppPrint(kSignUri, "Mid", WriteDoc("m.pdf", mid), nullptr));
  ASSERT_TRUE(WaitLog("[Job 3] Aborted")) << Log();
  EXPECT_TRUE(WaitFor([&] { return FilesIn(sign).size() == 1; }, 10000)) << testing::PrintToString(FilesIn(sign));
  fs::remove(filler);
  ASSERT_TRUE(IppPrint(kSignUri, "Mid", WriteDoc("m.pdf", mid), nullptr));
  EXPECT_TRUE(WaitPrinted(sign, "Mid_4_", mid)) << Log();
  EXPECT_EQ(FilesIn(sign).size(), 2u);
}

// Cancel-Job while the job's file is being written: the copy stops and no ".pdf" is left. A
// round whose cancel comes after the job has completed proves nothing, so rounds repeat until
// the cancel has met the copy.
TEST_F(Service, CanceledJobLeavesNoPrintedFile) {
  Start();
  const fs::path sign = out() / "sign-myself";
  const fs::path doc = WriteDoc("big.pdf", MakePdf(64 << 20, 9));
  int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, sign.c_str(), IN_CREATE), 0);
  // Connected before each job, so that the cancel goes out the moment the file appears.
  http_t* http = httpConnect2("localhost", 8632, nullptr, AF_INET, HTTP_ENCRYPTION_NEVER, 1, 10000, nullptr);
  ASSERT_NE(http, nullptr);
  int met = 0, completed = 0;
  for (int job = 1; job <= 10 && met < 2; job++) {
    SCOPED_TRACE("job " + std::to_string(job));
    auto print = std::async(std::launch::async, [&] {
      return Ipptool(kSignUri, kPrintJobNamedTest, {{"job", "Cancel"}}, doc.string(), 60000);
    });
    pollfd p{watch, POLLIN, 0};
    ASSERT_GT(poll(&p, 1, 30000), 0) << Log();
    ipp_t* request = ippNewRequest(IPP_OP_CANCEL_JOB);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, kSignUri);
    ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", job);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, "inkora-test");
    ippDelete(cupsDoRequest(http, request, kSignResource.c_str()));
    alignas(inotify_event) char events[4096];
    while (read(watch, events, sizeof(events)) > 0) {
    }
    ASSERT_EQ(print.get().exit_code, 0);
    int state = 0;
    ASSERT_TRUE(WaitFor([&] { return (state = JobState(kSignResource, job)) >= IPP_JSTATE_CANCELED; }, 20000));
    const std::string prefix = "Cancel_" + std::to_string(job) + "_";
    if (state == IPP_JSTATE_CANCELED) {
      met++;
      // The job's state is set before its device is closed, which removes the file.
      auto none_left = [&] {
        for (const std::string& f : FilesIn(sign))
          if (f.rfind(prefix, 0) == 0) return false;
        return true;
      };
      EXPECT_TRUE(WaitFor(none_left, 10000)) << testing::PrintToString(FilesIn(sign));
    } else {
      EXPECT_EQ(state, IPP_JSTATE_COMPLETED);
      completed++;
      EXPECT_TRUE(PrintedFile(sign, prefix).has_value()) << testing::PrintToString(FilesIn(sign));
    }
  }
  httpClose(http);
  close(watch);
  RecordProperty("rounds_completed_before_the_cancel", completed);
  EXPECT_GE(met, 1) << "no cancel met the copy";
  for (const std::string& f : FilesIn(sign)) EXPECT_EQ(f.find(".tmp"), std::string::npos) << f;
}

// Killed during a job: the service's spool folder and an unfinished print file stay behind.
// The next start removes both, with a log line each, and keeps what is not debris of its own.
TEST_F(Service, WhatAKilledServiceLeftIsRemovedAtStart) {
  Start();
  const fs::path spool = SpoolFolder();
  ASSERT_FALSE(spool.empty());
  // A raw job in progress has its data in the spool folder when the kill comes.
  int s = ConnectTo(9100);
  ASSERT_GE(s, 0);
  const std::string part = MakePdf(100000, 1);
  ASSERT_EQ(send(s, part.data(), part.size(), MSG_NOSIGNAL), static_cast<ssize_t>(part.size()));
  ASSERT_TRUE(WaitFor([&] { return !FilesIn(spool).empty(); }, 10000)) << Log();
  service_->Signal(SIGKILL);
  ASSERT_TRUE(service_->WaitExit(10000).has_value());
  close(s);

  const fs::path sign = out() / "sign-myself";
  const fs::path unfinished = sign / "Big_1_20250101_120000.pdf.tmp";
  WriteFile(unfinished, part);
  const fs::path printed = sign / "Done_2_20250101_120001.pdf";
  WriteFile(printed, part);
  const fs::path not_ours = sign / "notes.txt.tmp";
  WriteFile(not_ours, "kept");
  // Kept: the spool folder of a process that runs, and one of another user.
  const fs::path running = run() / (".inkora-spool-" + std::to_string(getpid()) + "-Ab12cD");
  fs::create_directories(running);
  const fs::path foreign = run() / (".inkora-spool-" + std::to_string(EndedPid()) + "-Ab12cD");
  fs::create_directories(foreign);
  const bool chowned = geteuid() == 0 && chown(foreign.c_str(), 65534, 65534) == 0;

  fs::remove(dir_.path() / "service.log");
  Start();
  EXPECT_FALSE(fs::exists(unfinished));
  EXPECT_FALSE(fs::exists(spool));
  EXPECT_NE(Log().find("Removed unfinished print file '" + unfinished.string() + "'."), std::string::npos) << Log();
  EXPECT_NE(Log().find("Removed stale spool folder '" + spool.string() + "'."), std::string::npos) << Log();
  EXPECT_TRUE(fs::exists(printed));
  EXPECT_TRUE(fs::exists(not_ours));
  EXPECT_TRUE(fs::exists(running));
  if (chowned) {
    EXPECT_TRUE(fs::exists(foreign));
  }
  // And the service prints.
  const std::string data = MakePdf(5000, 2);
  ASSERT_TRUE(RawPrint(9100, data));
  EXPECT_TRUE(WaitPrinted(sign, "Untitled_1_", data)) << Log();
}

// The documents a user prints are theirs alone: the folders the service makes are 0700, every
// printed file 0600 and the state file 0600. A base folder that exists keeps its mode.
TEST_F(Service, PrintedDocumentsAndStateAreTheOwnersAlone) {
  const fs::path state = StateFile();
  fs::create_directories(state.parent_path());
  WriteFile(state, "");
  ASSERT_EQ(chmod(state.c_str(), 0644), 0);
  struct Row {
    const char* what;
    bool base_exists;
    fs::perms base_mode;
  };
  const Row rows[] = {
      {"base folder made by the service", false, kOwnerOnly},
      {"base folder there already", true, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                              fs::perms::others_read | fs::perms::others_exec},
  };
  unsigned seed = 1;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    fs::remove_all(out());
    if (r.base_exists) {
      fs::create_directories(out());
      ASSERT_EQ(chmod(out().c_str(), 0755), 0);
    }
    fs::remove(dir_.path() / "service.log");
    Start();
    EXPECT_EQ(Mode(out()), r.base_mode);
    for (const char* folder : {"sign-myself", "request-signature"}) EXPECT_EQ(Mode(out() / folder), kOwnerOnly);
    const std::string data = MakePdf(3000, seed++);
    ASSERT_TRUE(IppPrint(kSignUri, "Mine", WriteDoc("d.pdf", data), nullptr));
    ASSERT_TRUE(WaitPrinted(out() / "sign-myself", "Mine_1_", data)) << Log();
    EXPECT_EQ(Mode(out() / "sign-myself" / *PrintedFile(out() / "sign-myself", "Mine_1_")), kOwnerReadWrite);
    service_->Stop();
    ASSERT_TRUE(service_->Exited());
    EXPECT_NE(ReadTextFile(state).find("Sign Myself (Inkora)"), std::string::npos);
    EXPECT_EQ(Mode(state), kOwnerReadWrite);
  }
  // Nothing but the state file itself in its folder: the state was moved into place whole.
  EXPECT_EQ(FilesIn(state.parent_path()), std::vector<std::string>{"Inkora Tavrin.state"});
}

// A second service beside a running one (another desktop session of the same user) does not
// start: it takes none of the running one's addresses, folders or local socket.
TEST_F(Service, SecondServiceBesideARunningOneDoesNotStart) {
  Start();
  // Its spool folder in its runtime folder, or, without one, inside its base folder.
  for (bool runtime : {true, false}) {
    SCOPED_TRACE(runtime ? "runtime folder" : "no runtime folder");
    TempDir other;
    const fs::path other_log = other.path() / "service.log";
    const fs::path other_run = other.path() / "run";
    fs::create_directories(other.path() / "home");
    fs::create_directories(other.path() / "tmp");
    fs::create_directories(other_run);
    fs::permissions(other_run, fs::perms::owner_all);
    ServiceProcess second(ServiceExe(),
                          {{"HOME", (other.path() / "home").string()},
                           {"INKORA_OUTPUT_DIR", (other.path() / "out").string()},
                           {"INKORA_LOG_FILE", other_log.string()},
                           {"INKORA_LOG_LEVEL", "info"},
                           {"TMPDIR", (other.path() / "tmp").string()},
                           {"XDG_RUNTIME_DIR", runtime ? std::optional(other_run.string()) : std::nullopt}},
                          other.path());
    EXPECT_EQ(second.WaitExit(15000), std::optional<int>(1)) << ReadTextFile(other_log);
    EXPECT_NE(ReadTextFile(other_log).find("Failed to add TCP listeners on port 8632."), std::string::npos)
        << ReadTextFile(other_log);
    EXPECT_FALSE(fs::exists(other.path() / "out"));
    EXPECT_TRUE(fs::is_empty(other_run));
    EXPECT_TRUE(fs::is_empty(other.path() / "tmp"));
  }

  // The first one still serves, its local socket included.
  EXPECT_EQ(SendIpp(Via::LocalSocket, IPP_OP_GET_SYSTEM_ATTRIBUTES, kSystemResource).status, IPP_STATUS_OK);
  const std::string data = MakePdf(4000, 1);
  ASSERT_TRUE(RawPrint(9100, data));
  EXPECT_TRUE(WaitPrinted(out() / "sign-myself", "Untitled_1_", data)) << Log();
}

// A process's resident size in kB (VmRSS), -1 when unknown, and its number of threads.
long ResidentKb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return atol(line.c_str() + 6);
  return -1;
}
size_t Threads(pid_t pid) {
  size_t n = 0;
  for (auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) n += e.is_directory();
  return n;
}

// The reproduction: 5,000 jobs, then 20 Get-Jobs whose clients reset the connection (SO_LINGER 0)
// part-way through the answer. The memory of those answers is given back: once their connections
// have ended, the service's resident size is within a few MB of where it was (about one answer's
// worth of it stayed per thread arena that had served one).
TEST_F(Service, AnswersCutOffByAResetAreGivenBack) {
#ifdef __SANITIZE_ADDRESS__
  // AddressSanitizer's allocator holds freed memory in its quarantine: the size says nothing there.
  GTEST_SKIP() << "resident size is not the allocator's under AddressSanitizer";
#endif
  Start();
  const pid_t pid = service_->pid();
  const size_t idle_threads = Threads(pid);
  // Jobs made by Create-Job wait for their document: all 5,000 stay listed.
  http_t* http = httpConnect2("localhost", 8632, nullptr, AF_INET, HTTP_ENCRYPTION_NEVER, 1, 10000, nullptr);
  ASSERT_NE(http, nullptr);
  for (int i = 0; i < 5000; i++) {
    ipp_t* request = ippNewRequest(IPP_OP_CREATE_JOB);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, kSignUri);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, "inkora-test");
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "job-name", nullptr, "Waiting for its document");
    ippDelete(cupsDoRequest(http, request, kSignResource.c_str()));
    ASSERT_EQ(cupsLastError(), IPP_STATUS_OK) << i;
  }
  httpClose(http);

  ipp_t* get_jobs = ippNewRequest(IPP_OP_GET_JOBS);
  ippAddString(get_jobs, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, kSignUri);
  ippAddString(get_jobs, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr, "all");
  const std::string request = IppPost(kSignResource, "localhost:8632", IppBytes(get_jobs));
  ippDelete(get_jobs);
  // Reads part of the answer (it is some MB) and resets the connection.
  auto reset_mid_answer = [&] {
    int s = ConnectTo(8632);
    ASSERT_GE(s, 0);
    ASSERT_EQ(send(s, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    size_t got = 0;
    char buffer[65536];
    for (ssize_t n; got < 100000 && (n = recv(s, buffer, sizeof buffer, 0)) > 0;) got += static_cast<size_t>(n);
    EXPECT_GE(got, 100000u);
    linger reset{1, 0};
    setsockopt(s, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    close(s);
  };
  auto connections_ended = [&] { return WaitFor([&] { return Threads(pid) == idle_threads; }, 30000); };

  // The first answer's memory is the service's working size from then on.
  reset_mid_answer();
  ASSERT_TRUE(connections_ended());
  const long before = ResidentKb(pid);
  for (int i = 0; i < 20; i++) reset_mid_answer();
  ASSERT_TRUE(connections_ended());
  const long grown = ResidentKb(pid) - before;
  RecordProperty("resident_growth_kb", static_cast<int>(grown));
  EXPECT_LT(grown, 8 * 1024) << "resident size grew by " << grown << " kB";
  EXPECT_FALSE(service_->Exited());
}

// Either loopback address of the IPP port taken by another program: no printing system.
TEST_F(Service, NoPrintingSystemWithoutBothLoopbackListeners) {
  for (const char* address : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(address);
    HeldPort held(address, 8632);
    ASSERT_TRUE(held.held());
    fs::remove(dir_.path() / "service.log");
    Start({}, std::nullopt, false);
    EXPECT_EQ(service_->WaitExit(15000), std::optional<int>(1)) << Log();
    EXPECT_NE(Log().find("Failed to add TCP listeners on port 8632."), std::string::npos) << Log();
    EXPECT_FALSE(PortAccepts(9100));
  }
}

}  // namespace
