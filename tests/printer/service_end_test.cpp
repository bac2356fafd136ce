// The service's log and its end, against the real service: a log that can neither hang the
// service nor land in a document, and SIGTERM, which ends it (status 0) whatever clients hold open,
// after printing every job it answered successful-ok.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cups/cups.h>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "printer/ipp_request.h"
#include "printer/service_fixture.h"

namespace {

using namespace printer_test;

// One Print-Job over its own connection; the status the service answered with (an error status
// when it could not be reached or did not answer).
ipp_status_t PrintJob(const std::string& job_name, const fs::path& document) {
  http_t* http = httpConnect2("localhost", 8632, nullptr, AF_INET, HTTP_ENCRYPTION_NEVER, 1, 10000, nullptr);
  if (!http) return IPP_STATUS_ERROR_SERVICE_UNAVAILABLE;
  ipp_t* request = ippNewRequest(IPP_OP_PRINT_JOB);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, kSignUri);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, "inkora-test");
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "job-name", nullptr, job_name.c_str());
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr, "application/pdf");
  ippDelete(cupsDoFileRequest(http, request, kSignResource.c_str(), document.c_str()));
  const ipp_status_t status = cupsLastError();
  httpClose(http);
  return status;
}

// A Create-Job whose document never comes, over a connection kept open; its status.
ipp_status_t CreateJob(http_t* http) {
  ipp_t* request = ippNewRequest(IPP_OP_CREATE_JOB);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, kSignUri);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, "inkora-test");
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "job-name", nullptr, "Waiting for its document");
  ippDelete(cupsDoRequest(http, request, kSignResource.c_str()));
  return cupsLastError();
}

// Where the process's descriptors 0 to 2 lead ("" when closed).
std::vector<std::string> StandardDescriptors(pid_t pid) {
  std::vector<std::string> targets;
  for (int fd = 0; fd <= 2; fd++) {
    std::error_code ec;
    targets.push_back(fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), ec).string());
  }
  return targets;
}

// Log lines hold "] [Job ", "] [Client " or "] [Printer " after their time stamp.
bool HoldsLogText(const std::string& data) {
  for (const char* part : {"] [Job ", "] [Client ", "] [Printer ", "Z] "})
    if (data.find(part) != std::string::npos) return true;
  return false;
}

// The service started as `exe args...` (a shell or prlimit in front of it), with the fixture's
// folders; INKORA_LOG_FILE only when `log_file` is given.
class ServiceEnd : public Service {
 protected:
  void StartThrough(const std::string& exe, const std::vector<std::string>& args, Env env) {
    env["HOME"] = home().string();
    env["INKORA_OUTPUT_DIR"] = out().string();
    env["TMPDIR"] = (dir_.path() / "tmp").string();
    env["XDG_RUNTIME_DIR"] = run().string();
    if (!env.count("INKORA_LOG_LEVEL")) env["INKORA_LOG_LEVEL"] = "info";
    fs::create_directories(dir_.path() / "tmp");
    fs::create_directories(run());
    fs::permissions(run(), fs::perms::owner_all);
    fs::create_directories(home());
    service_ = std::make_unique<ServiceProcess>(exe, env, dir_.path(), std::nullopt, args);
  }
  void StartWithLogFile(int open_files = 0) {
    log_ = dir_.path() / "service.log";
    Env env{{"INKORA_LOG_FILE", log_.string()}, {"INKORA_LOG_LEVEL", "debug"}};
    if (open_files == 0) {
      StartThrough(ServiceExe(), {}, env);
    } else {
      const std::string limit = std::to_string(open_files);
      StartThrough("/usr/bin/prlimit", {"--nofile=" + limit + ":" + limit, ServiceExe()}, env);
    }
    ASSERT_TRUE(service_->WaitListening() && WaitLog("Starting system.")) << Log();
  }
  fs::path Doc(const std::string& data) {
    fs::path p = dir_.path() / "document.pdf";
    if (!fs::exists(p)) WriteFile(p, data);
    return p;
  }
};

// A log on standard error of 1 MB and more: the service starts, listens, prints and logs there,
// and the file is never moved or rotated.
TEST_F(ServiceEnd, ALargeStandardErrorFileIsNeitherRotatedNorAHang) {
  log_ = dir_.path() / "stderr.log";
  WriteFile(log_, std::string(1100 * 1024, 'x') + "\n");
  struct stat before {};
  ASSERT_EQ(stat(log_.c_str(), &before), 0);
  StartThrough("/bin/sh", {"-c", "exec \"$0\" 2>>\"$1\"", ServiceExe(), log_.string()},
               {{"INKORA_LOG_FILE", std::nullopt}, {"INKORA_LOG_LEVEL", "debug"}});
  ASSERT_TRUE(service_->WaitListening(20000)) << Log().substr(1100 * 1024);
  ASSERT_TRUE(WaitLog("Starting system.")) << Log().substr(1100 * 1024);

  const std::string data = MakePdf(20000, 1);
  EXPECT_EQ(PrintJob("LargeLog", Doc(data)), IPP_STATUS_OK);
  EXPECT_TRUE(WaitPrinted(out() / "sign-myself", "LargeLog_1_", data)) << Log().substr(1100 * 1024);

  struct stat after {};
  ASSERT_EQ(stat(log_.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_GT(after.st_size, before.st_size);
  EXPECT_EQ(Log().rfind(std::string(1100 * 1024, 'x'), 0), 0u) << "the log file was replaced";
  for (const auto& name : FilesIn(dir_.path())) EXPECT_EQ(name.find(".O"), std::string::npos) << name;
  // The state save's line names the state file, not the new file that takes its place.
  EXPECT_TRUE(WaitLog("Saving system state to '" + StateFile().string() + "'.")) << Log().substr(1100 * 1024);
  EXPECT_EQ(Log().find(StateFile().string() + "."), std::string::npos) << Log().substr(1100 * 1024);
  service_->Signal(SIGTERM);
  EXPECT_EQ(service_->WaitExit(20000), std::optional<int>(0));
}

// The reproduction, made smaller: 64 open files at most, a log about to rotate, idle connections
// that take every descriptor, and clients printing meanwhile. Descriptors 0 to 2 stay where they
// were, every printed document is exactly the one sent (no log line in it), the accept failures
// come as a few counted lines, and the service serves again once the idle connections go.
TEST_F(ServiceEnd, DescriptorsRunningOutWhileTheLogRotatesPutNoLogLineIntoADocument) {
  log_ = dir_.path() / "service.log";
  std::string filler;
  while (filler.size() < 1024 * 1024 - 4096) filler += "D [2026-01-01T00:00:00.000Z] filler line of an earlier run\n";
  WriteFile(log_, filler);
  ASSERT_NO_FATAL_FAILURE(StartWithLogFile(64));
  const pid_t pid = service_->pid();
  const std::vector<std::string> standard = StandardDescriptors(pid);

  // Not waited for: beyond the listen queue a connection would wait for the service.
  std::vector<int> idle;
  for (int i = 0; i < 200; i++) {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(8632);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    idle.push_back(s);
  }
  const std::string data = MakePdf(30000, 1);
  const fs::path doc = Doc(data);
  std::atomic<int> accepted{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < 16; c++)
    clients.emplace_back([&, c] {
      for (int j = 0; j < 8; j++)
        if (PrintJob("Client " + std::to_string(c), doc) == IPP_STATUS_OK) accepted++;
    });
  // The idle connections go a few at a time while the clients print.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  for (size_t i = 0; i < idle.size(); i++) {
    close(idle[i]);
    if (i % 20 == 19) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(StandardDescriptors(pid), standard);

  // Served again, and the log went on (in a new file, or in the same one with a line saying so).
  const std::string after = MakePdf(5000, 1);
  WriteFile(dir_.path() / "after.pdf", after);
  EXPECT_EQ(PrintJob("After", dir_.path() / "after.pdf"), IPP_STATUS_OK) << Log();
  auto printed_pdfs = [&] {
    std::vector<std::string> pdfs;
    for (const auto& name : FilesIn(out() / "sign-myself"))
      if (name.size() > 4 && name.substr(name.size() - 4) == ".pdf") pdfs.push_back(name);
    return pdfs;
  };
  // Every job answered successful-ok, and the last one, print (a device that could not open
  // for want of a descriptor is tried again every 5 s).
  EXPECT_TRUE(WaitFor([&] { return printed_pdfs().size() >= static_cast<size_t>(accepted.load()) + 1; }, 60000))
      << printed_pdfs().size() << " of " << accepted.load() + 1;
  const std::string log = ReadTextFile(fs::path(log_.string() + ".O")) + Log();
  EXPECT_TRUE(fs::exists(log_.string() + ".O") || log.find("the log goes on in the same file") != std::string::npos);
  EXPECT_LT(Occurrences(log, "Unable to accept client connection"), 100u);

  for (const auto& name : FilesIn(out() / "sign-myself")) {
    const std::string printed = ReadTextFile(out() / "sign-myself" / name);
    EXPECT_FALSE(HoldsLogText(printed)) << name;
    if (name.rfind("Client_", 0) == 0 && name.substr(name.size() - 4) == ".pdf") {
      EXPECT_EQ(printed, data) << name;
    }
  }
  service_->Signal(SIGTERM);
  EXPECT_EQ(service_->WaitExit(20000), std::optional<int>(0));
}

// The history is bounded: of 140 ended jobs a queue keeps the 100 newest (once the rest ended
// 2 s ago), in its Get-Jobs answer and in the state file, and the newest are those kept.
TEST_F(ServiceEnd, EndedJobsBeyondTheHistoryAreDropped) {
  log_ = dir_.path() / "service.log";
  StartThrough(ServiceExe(), {}, {{"INKORA_LOG_FILE", log_.string()}});
  ASSERT_TRUE(service_->WaitListening() && WaitLog("Starting system.")) << Log();
  const fs::path doc = Doc(MakePdf(3000, 1));
  for (int i = 0; i < 140; i++) ASSERT_EQ(PrintJob("History", doc), IPP_STATUS_OK) << i;
  ASSERT_TRUE(WaitFor([&] { return FilesIn(out() / "sign-myself").size() == 140; }, 30000));
  std::this_thread::sleep_for(std::chrono::seconds(3));
  // A job that ends is a change: the state is saved (bounded first) within seconds.
  ASSERT_EQ(PrintJob("Last", doc), IPP_STATUS_OK);
  auto listed = [&] {
    IppReply r = SendIpp(Via::Tcp, IPP_OP_GET_JOBS, kSignResource, [](ipp_t* q) {
      ippAddString(q, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "which-jobs", nullptr, "completed");
    });
    std::vector<int> ids;
    for (ipp_attribute_t* a = r.response ? ippFindAttribute(r.response.get(), "job-id", IPP_TAG_INTEGER) : nullptr; a;
         a = ippFindNextAttribute(r.response.get(), "job-id", IPP_TAG_INTEGER))
      ids.push_back(ippGetInteger(a, 0));
    return ids;
  };
  auto saved_jobs = [&] { return Occurrences(ReadTextFile(StateFile()), "\nJob "); };
  EXPECT_TRUE(WaitFor([&] { return listed().size() <= 101 && saved_jobs() <= 101; }, 10000))
      << listed().size() << " listed, " << saved_jobs() << " saved";
  const std::vector<int> ids = listed();
  ASSERT_FALSE(ids.empty());
  EXPECT_EQ(*std::min_element(ids.begin(), ids.end()), 141 - static_cast<int>(ids.size()) + 1);
  EXPECT_EQ(*std::max_element(ids.begin(), ids.end()), 141);
}

struct EndCase {
  const char* what;
  int rounds;
  // Sets up what the service holds when SIGTERM comes; returns once it holds it.
  void (*hold)(ServiceEnd& test, const fs::path& doc, std::atomic<bool>& stop, std::vector<std::thread>& clients,
               std::mutex& names_mutex, std::set<std::string>& answered_ok);
};

// SIGTERM, each round a fresh service: exit status 0 (the timeout only bounds a hang), no
// spool folder left, and every job answered successful-ok printed whole.
class ServiceEndRounds : public ServiceEnd, public ::testing::WithParamInterface<EndCase> {};

TEST_P(ServiceEndRounds, SigtermEndsTheServiceAfterPrintingEveryJobItAccepted) {
  const EndCase& c = GetParam();
  const std::string data = MakePdf(40000, 1);
  for (int round = 0; round < c.rounds; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    fs::remove_all(out());
    fs::remove(dir_.path() / "service.log");
    ASSERT_NO_FATAL_FAILURE(StartWithLogFile());
    const pid_t pid = service_->pid();
    std::atomic<bool> stop{false};
    std::vector<std::thread> clients;
    std::mutex names_mutex;
    std::set<std::string> answered_ok;
    c.hold(*this, Doc(data), stop, clients, names_mutex, answered_ok);
    service_->Signal(SIGTERM);
    const std::optional<int> status = service_->WaitExit(30000);
    stop = true;
    for (auto& t : clients) t.join();
    ASSERT_EQ(status, std::optional<int>(0)) << Log();
    EXPECT_TRUE(SpoolFolderOf(run(), pid).empty()) << "the spool folder was left";
    std::set<std::string> printed;
    for (const auto& name : FilesIn(out() / "sign-myself")) {
      if (name.size() < 4 || name.substr(name.size() - 4) != ".pdf") continue;
      EXPECT_EQ(ReadTextFile(out() / "sign-myself" / name), data) << name;
      printed.insert(name.substr(0, name.find('_')));
    }
    for (const std::string& name : answered_ok) EXPECT_TRUE(printed.count(name)) << name << " answered ok, not printed\n" << Log();
    if (HasFatalFailure() || HasNonfatalFailure()) return;
  }
}

const EndCase kEndCases[] = {
    {"a Create-Job waiting for its document, on a connection kept open", 50,
     [](ServiceEnd&, const fs::path&, std::atomic<bool>&, std::vector<std::thread>& clients, std::mutex&,
        std::set<std::string>&) {
       http_t* http = httpConnect2("localhost", 8632, nullptr, AF_INET, HTTP_ENCRYPTION_NEVER, 1, 10000, nullptr);
       ASSERT_NE(http, nullptr);
       ASSERT_EQ(CreateJob(http), IPP_STATUS_OK);
       // Closed once the test is done with the round; the service must not wait for it.
       clients.emplace_back([http] {
         std::this_thread::sleep_for(std::chrono::seconds(1));
         httpClose(http);
       });
     }},
    {"clients printing all the time, and an idle connection", 50,
     [](ServiceEnd&, const fs::path& doc, std::atomic<bool>& stop, std::vector<std::thread>& clients,
        std::mutex& names_mutex, std::set<std::string>& answered_ok) {
       const int idle = ConnectTo(8632);
       auto printing = std::make_shared<std::atomic<int>>(0);
       for (int c = 0; c < 4; c++)
         clients.emplace_back([&stop, &names_mutex, &answered_ok, doc, printing, c] {
           for (int j = 0; !stop; j++) {
             // "L<c>x<j>" names the file "L<c>x<j>_<number>_...".
             const std::string name = "L" + std::to_string(c) + "x" + std::to_string(j);
             (*printing)++;
             if (PrintJob(name, doc) != IPP_STATUS_OK) {
               if (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(5));
               continue;
             }
             std::lock_guard<std::mutex> lock(names_mutex);
             answered_ok.insert(name);
           }
         });
       // SIGTERM comes while jobs are being sent.
       WaitFor([&] { return printing->load() > 8; }, 10000);
       clients.emplace_back([idle] {
         std::this_thread::sleep_for(std::chrono::seconds(1));
         close(idle);
       });
     }},
};

INSTANTIATE_TEST_SUITE_P(Holds, ServiceEndRounds, ::testing::ValuesIn(kEndCases),
                         [](const ::testing::TestParamInfo<EndCase>& param) {
                           return param.index == 0 ? std::string("AWaitingCreateJob") : std::string("PrintLoad");
                         });

}  // namespace
