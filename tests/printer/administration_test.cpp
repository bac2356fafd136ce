// A hostile local program or web page against the real service: queues that aim their file
// device anywhere, administration over TCP, the local socket, requests for other hosts, and a
// queue deleted under its raw socket port or its jobs.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <atomic>
#include <future>
#include <regex>
#include <thread>

#include "printer/ipp_request.h"
#include "printer/raw_http.h"
#include "printer/service_fixture.h"

namespace {

using namespace printer_test;

constexpr const char* kDriver = "pwg_common-300dpi-600dpi-srgb_8";
const std::string kRequestResource = QueueResource("Request_Signature_(Inkora)");

// Create-Printer's attributes for a queue named NAME whose device is DEVICE_URI.
std::function<void(ipp_t*)> NewQueue(const std::string& name, const std::string& device_uri) {
  return [=](ipp_t* r) {
    ippAddString(r, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "printer-service-type", nullptr, "print");
    ippAddString(r, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "smi55357-driver", nullptr, kDriver);
    ippAddString(r, IPP_TAG_OPERATION, IPP_TAG_URI, "smi55357-device-uri", nullptr, device_uri.c_str());
    ippAddString(r, IPP_TAG_PRINTER, IPP_TAG_NAME, "printer-name", nullptr, name.c_str());
  };
}

std::function<void(ipp_t*)> PrinterId(int id) {
  return [=](ipp_t* r) { ippAddInteger(r, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "printer-id", id); };
}

std::function<void(ipp_t*)> JobId(int id) {
  return [=](ipp_t* r) { ippAddInteger(r, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", id); };
}

// A Print-Job, Get-Jobs or other request to the queue at RESOURCE as IPP bytes, from USER.
std::string IppRequestBytes(ipp_op_t op, const std::string& resource, const std::string& user,
                            const std::function<void(ipp_t*)>& fill = {}) {
  ipp_t* request = ippNewRequest(op);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr,
               ("ipp://localhost:8632" + resource).c_str());
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, user.c_str());
  if (fill) fill(request);
  std::string bytes = IppBytes(request);
  ippDelete(request);
  return bytes;
}

// Sends the request on a new connection to 127.0.0.1:8632 and reads its answer.
HttpReply Exchange(const std::string& request) {
  int s = ConnectTo(8632);
  if (s < 0) return {};
  HttpReply reply;
  if (send(s, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size()))
    reply = ReadHttpReply(s);
  close(s);
  return reply;
}

std::string PrintedIn(const fs::path& folder) {
  std::vector<std::string> files = FilesIn(folder);
  return files.size() == 1 ? ReadTextFile(folder / files[0]) : std::string();
}

// errno of a connect() to the local socket made as another user, or 0 when it connected.
int ConnectAsOtherUser(const std::string& path, uid_t uid) {
  pid_t pid = fork();
  if (pid == 0) {
    if (setgid(uid) || setuid(uid)) _exit(125);
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof(a.sun_path), "%s", path.c_str());
    _exit(connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 ? 0 : errno);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A queue made by a local client may only write into a queue folder: Create-Printer refuses a
// file URI that names anything else.
TEST_F(Service, FileDeviceWritesOnlyDirectlyInsideQueueFolders) {
  Start();
  const fs::path victim = dir_.path() / "victim.sh";
  WriteFile(victim, "# a start-up file\n");
  const fs::path elsewhere = dir_.path() / "elsewhere";
  fs::create_directories(elsewhere);
  const fs::path request = out() / "request-signature";
  struct Row {
    const char* name;
    std::string target;  // the path in the device URI
    const char* query;
    bool lands;
  };
  const Row rows[] = {
      {"ToFile", victim.string(), "", false},
      {"ToOtherFolder", elsewhere.string(), "?ext=pdf", false},
      {"ThroughDots", (out() / "sign-myself/../../elsewhere").string(), "?ext=pdf", false},
      {"ToBaseFolder", out().string(), "?ext=pdf", false},
      {"ToDevice", "/dev/null", "", false},
      {"IntoQueueFolder", request.string(), "?ext=pdf", true},
  };
  unsigned seed = 1;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string uri = "file://" + r.target + r.query;
    const IppReply made = SendIpp(Via::LocalSocket, IPP_OP_CREATE_PRINTER, kSystemResource, NewQueue(r.name, uri));
    if (!r.lands) {
      // Refused at once: the file device would write nothing there either.
      EXPECT_EQ(made.status, IPP_STATUS_ERROR_ATTRIBUTES_OR_VALUES);
      EXPECT_EQ(SendIpp(Via::Tcp, IPP_OP_GET_PRINTER_ATTRIBUTES, QueueResource(r.name)).status,
                IPP_STATUS_ERROR_NOT_FOUND);
      continue;
    }
    ASSERT_EQ(made.status, IPP_STATUS_OK);
    const std::string data = MakePdf(4000, seed++);
    std::string output;
    ASSERT_TRUE(IppPrint("ipp://localhost:8632/ipp/print/" + std::string(r.name), r.name, WriteDoc("d.pdf", data),
                         &output))
        << output;
    EXPECT_TRUE(WaitFor([&] { return PrintedIn(request) == data; }, 10000)) << Log();
  }
  EXPECT_EQ(ReadTextFile(victim), "# a start-up file\n");
  EXPECT_TRUE(fs::is_empty(elsewhere));
  std::vector<std::string> in_base;
  for (auto& e : fs::directory_iterator(out())) in_base.push_back(e.path().filename().string());
  std::sort(in_base.begin(), in_base.end());
  EXPECT_EQ(in_base, (std::vector<std::string>{"request-signature", "sign-myself"}));
  EXPECT_TRUE(FilesIn(out() / "sign-myself").empty());
}

// The reproduction: another user took the local socket's name first. The service runs without
// its socket, leaves what is there alone, and its log names the path and who holds it.
TEST_F(Service, LocalSocketNameTakenByAnotherUserIsReportedWithItsOwner) {
  if (geteuid() != 0) GTEST_SKIP() << "another user's file and a service of a third user need the superuser";
  const uid_t service_user = 65534, holder = 1;
  const std::string path = LocalSocketPath(service_user);
  struct Row {
    const char* what;
    std::function<bool()> plant;
  };
  const Row rows[] = {
      {"a socket",
       [&] {
         int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
         sockaddr_un a{};
         a.sun_family = AF_UNIX;
         snprintf(a.sun_path, sizeof(a.sun_path), "%s", path.c_str());
         const bool bound = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
         close(s);
         return bound;
       }},
      {"a regular file",
       [&] {
         WriteFile(path, "someone else's");
         return true;
       }},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    unlink(path.c_str());
    ASSERT_TRUE(r.plant());
    ASSERT_EQ(lchown(path.c_str(), holder, holder), 0);
    struct stat before {};
    ASSERT_EQ(lstat(path.c_str(), &before), 0);
    fs::remove(dir_.path() / "service.log");
    fs::remove_all(out());
    Start({}, std::nullopt, true, service_user);
    EXPECT_NE(Log().find("Unable to put the local socket in place at '" + path + "': it belongs to user daemon (uid 1)."),
              std::string::npos)
        << Log();
    struct stat after {};
    ASSERT_EQ(lstat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_uid, holder);
    // It still prints.
    const std::string data = MakePdf(3000, 1);
    ASSERT_TRUE(RawPrint(9100, data));
    EXPECT_TRUE(WaitPrinted(out() / "sign-myself", "Untitled_1_", data)) << Log();
    service_->Stop();
    ASSERT_TRUE(service_->Exited());
  }
  unlink(path.c_str());
}

// Managing the system is refused over TCP, whoever asks, and taken on the local socket, which
// only its owner can reach. Printing, job queries and cancelling one's own job stay open.
TEST_F(Service, AdministrationIsTakenOnlyOnTheOwnersLocalSocket) {
  Start();
  struct stat info {};
  ASSERT_EQ(lstat(LocalSocketPath().c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_EQ(info.st_uid, geteuid());
  if (geteuid() == 0) {
    EXPECT_EQ(ConnectAsOtherUser(LocalSocketPath(), 65534), EACCES);
  }

  auto location = [](ipp_tag_t group, const char* name) {
    return [=](ipp_t* r) { ippAddString(r, group, IPP_TAG_TEXT, name, nullptr, "Elsewhere"); };
  };
  struct Op {
    ipp_op_t op;
    std::string resource;
    std::function<void(ipp_t*)> fill;
  };
  const Op refused[] = {
      {IPP_OP_CREATE_PRINTER, kSystemResource,
       NewQueue("Made", "file://" + (out() / "sign-myself").string() + "?ext=pdf")},
      {IPP_OP_DELETE_PRINTER, kSystemResource, PrinterId(2)},
      {IPP_OP_SET_SYSTEM_ATTRIBUTES, kSystemResource, location(IPP_TAG_SYSTEM, "system-location")},
      {IPP_OP_SET_PRINTER_ATTRIBUTES, kSignResource, location(IPP_TAG_PRINTER, "printer-location")},
      {IPP_OP_PAUSE_PRINTER, kSignResource, {}},
      {IPP_OP_RESUME_PRINTER, kSignResource, {}},
      {IPP_OP_DISABLE_PRINTER, kSignResource, {}},
      {IPP_OP_ENABLE_PRINTER, kSignResource, {}},
      {IPP_OP_HOLD_NEW_JOBS, kSignResource, {}},
      {IPP_OP_RELEASE_HELD_NEW_JOBS, kSignResource, {}},
      {IPP_OP_CANCEL_JOBS, kSignResource, {}},
      {IPP_OP_PAUSE_ALL_PRINTERS, kSystemResource, {}},
      {IPP_OP_RESUME_ALL_PRINTERS, kSystemResource, {}},
      {IPP_OP_DISABLE_ALL_PRINTERS, kSystemResource, {}},
      {IPP_OP_ENABLE_ALL_PRINTERS, kSystemResource, {}},
      {IPP_OP_PAPPL_FIND_DEVICES, kSystemResource, {}},
      {IPP_OP_PAPPL_FIND_DRIVERS, kSystemResource, {}},
      {IPP_OP_CREATE_SYSTEM_SUBSCRIPTIONS, kSystemResource, {}},
      {IPP_OP_SHUTDOWN_ALL_PRINTERS, kSystemResource, {}},
  };
  for (const Op& o : refused) {
    SCOPED_TRACE(ippOpString(o.op));
    EXPECT_EQ(SendIpp(Via::Tcp, o.op, o.resource, o.fill).status, IPP_STATUS_ERROR_FORBIDDEN);
  }
  // None of them took effect.
  EXPECT_FALSE(service_->Exited());
  EXPECT_EQ(SendIpp(Via::Tcp, IPP_OP_GET_PRINTER_ATTRIBUTES, kRequestResource).status, IPP_STATUS_OK);
  EXPECT_EQ(SendIpp(Via::Tcp, IPP_OP_GET_PRINTER_ATTRIBUTES, QueueResource("Made")).status,
            IPP_STATUS_ERROR_NOT_FOUND);
  const std::string first = MakePdf(3000, 1);
  ASSERT_TRUE(IppPrint(kSignUri, "Open", WriteDoc("a.pdf", first), nullptr));
  EXPECT_TRUE(WaitFor([&] { return PrintedIn(out() / "sign-myself") == first; }, 10000)) << Log();
  EXPECT_EQ(Log().find("Elsewhere"), std::string::npos);

  // The owner manages the system through the local socket.
  EXPECT_EQ(SendIpp(Via::LocalSocket, IPP_OP_SET_PRINTER_ATTRIBUTES, kSignResource,
                    location(IPP_TAG_PRINTER, "printer-location"))
                .status,
            IPP_STATUS_OK);
  EXPECT_EQ(SendIpp(Via::LocalSocket, IPP_OP_SET_SYSTEM_ATTRIBUTES, kSystemResource,
                    location(IPP_TAG_SYSTEM, "system-location"))
                .status,
            IPP_STATUS_OK);
  ASSERT_EQ(SendIpp(Via::LocalSocket, IPP_OP_PAUSE_PRINTER, kSignResource).status, IPP_STATUS_OK);
  // A job waits on the paused queue: anyone may query it, only its owner cancel it over TCP.
  ASSERT_TRUE(IppPrint(kSignUri, "Held", WriteDoc("b.pdf", first), nullptr));
  EXPECT_EQ(JobState(kSignResource, 2), IPP_JSTATE_PENDING);
  EXPECT_EQ(SendIpp(Via::Tcp, IPP_OP_GET_JOBS, kSignResource, {}, "someone-else").status, IPP_STATUS_OK);
  EXPECT_EQ(SendIpp(Via::Tcp, IPP_OP_CANCEL_JOB, kSignResource, JobId(2), "someone-else").status,
            IPP_STATUS_ERROR_FORBIDDEN);
  EXPECT_EQ(JobState(kSignResource, 2), IPP_JSTATE_PENDING);
  EXPECT_EQ(SendIpp(Via::Tcp, IPP_OP_CANCEL_JOB, kSignResource, JobId(2)).status, IPP_STATUS_OK);
  EXPECT_EQ(JobState(kSignResource, 2), IPP_JSTATE_CANCELED);
  EXPECT_EQ(SendIpp(Via::LocalSocket, IPP_OP_RESUME_PRINTER, kSignResource).status, IPP_STATUS_OK);

  ASSERT_EQ(SendIpp(Via::LocalSocket, IPP_OP_CREATE_PRINTER, kSystemResource,
                    NewQueue("Made", "file://" + (out() / "sign-myself").string() + "?ext=pdf"))
                .status,
            IPP_STATUS_OK);
  EXPECT_EQ(SendIpp(Via::Tcp, IPP_OP_GET_PRINTER_ATTRIBUTES, QueueResource("Made")).status, IPP_STATUS_OK);
  EXPECT_EQ(SendIpp(Via::LocalSocket, IPP_OP_DELETE_PRINTER, kSystemResource, PrinterId(3)).status, IPP_STATUS_OK);
  EXPECT_EQ(SendIpp(Via::Tcp, IPP_OP_GET_PRINTER_ATTRIBUTES, QueueResource("Made")).status,
            IPP_STATUS_ERROR_NOT_FOUND);

  EXPECT_EQ(SendIpp(Via::LocalSocket, IPP_OP_SHUTDOWN_ALL_PRINTERS, kSystemResource).status, IPP_STATUS_OK);
  // The idle run loop sees the request at its next pass; a connection wakes it.
  PortAccepts(8632);
  EXPECT_EQ(service_->WaitExit(40000), std::optional<int>(0)) << Log();
}

// The reproduction: a page at http://1attacker.example:8632 whose name is then rebound to
// 127.0.0.1 reads the job list and prints. A request whose Host is not a loopback name is
// refused (400) before anything is done, whatever its method; loopback names are served, and so
// are ipptool and libcups over TCP and over the local socket.
TEST_F(Service, RequestsForOtherHostsAreRefused) {
  Start();
  const fs::path sign = out() / "sign-myself";
  const std::string contract = MakePdf(3000, 1);
  ASSERT_TRUE(IppPrint(kSignUri, "Contract", WriteDoc("c.pdf", contract), nullptr));
  ASSERT_TRUE(WaitPrinted(sign, "Contract_1_", contract)) << Log();
  const std::string get_jobs = IppRequestBytes(IPP_OP_GET_JOBS, kSignResource, "page", [](ipp_t* r) {
    ippAddString(r, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "which-jobs", nullptr, "all");
    ippAddString(r, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr, "all");
  });
  const std::string page_pdf = MakePdf(3000, 2);
  const std::string print_job = IppRequestBytes(IPP_OP_PRINT_JOB, kSignResource, "page", [](ipp_t* r) {
    ippAddString(r, IPP_TAG_OPERATION, IPP_TAG_NAME, "job-name", nullptr, "Rebound");
    ippAddString(r, IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr, "application/pdf");
  }) + page_pdf;

  struct Row {
    const char* host;
    bool served;
  };
  const Row rows[] = {
      {"localhost", true},
      {"localhost:8632", true},
      {"127.0.0.1", true},
      {"127.0.0.1:8632", true},
      {"[::1]", true},
      {"[::1]:8632", true},
      {"1attacker.example:8632", false},
      {"1attacker.example", false},
      {"127.0.0.1.attacker.example:8632", false},
      {"localhost:8632.attacker.example", false},
      {"[::ffff:7f00:1]:8632", false},
      {"printer.local:8632", false},
      {"0x7f000001:8632", false},
      {"127.0.0.2:8632", false},
      {"localhost:", false},
      {"", false},
  };
  size_t printed = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string("Host: ") + r.host);
    const std::string host = r.host;
    const HttpReply root = Exchange("GET / HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
    const HttpReply icon = Exchange("GET /favicon.png HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
    const HttpReply options = Exchange("OPTIONS * HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
    const HttpReply jobs = Exchange(IppPost(kSignResource, host, get_jobs));
    const HttpReply print = Exchange(IppPost(kSignResource, host, print_job));
    if (r.served) {
      // No web interface: "/" is not found, the framework's icon is there.
      EXPECT_EQ(root.status, 404);
      EXPECT_EQ(icon.status, 200);
      EXPECT_EQ(icon.body.substr(0, 4), "\x89PNG");
      EXPECT_EQ(options.status, 200);
      EXPECT_EQ(jobs.status, 200);
      EXPECT_NE(jobs.body.find("Contract"), std::string::npos);
      EXPECT_NE(jobs.body.find("inkora-test"), std::string::npos);
      EXPECT_EQ(print.status, 200);
      printed++;
    } else {
      for (const HttpReply* reply : {&root, &icon, &options, &jobs, &print}) {
        EXPECT_EQ(reply->status, 400);
        EXPECT_TRUE(reply->body == "400 - Bad Request\n") << reply->body.substr(0, 200);
      }
    }
    EXPECT_TRUE(WaitFor([&] { return Occurrences(Log(), "] Completed, job-impressions-completed=") == 1 + printed; },
                        10000))
        << Log();
  }
  EXPECT_TRUE(WaitFor([&] { return FilesIn(sign).size() == 1 + printed; }, 10000)) << Log();
  EXPECT_NE(Log().find("Request refused: Host \"1attacker.example:8632\" is not a loopback name."), std::string::npos)
      << Log();

  // Real clients: ipptool and libcups over TCP and over the local socket.
  EXPECT_EQ(Ipptool(kSignUri, "/usr/share/cups/ipptool/get-jobs.test").exit_code, 0);
  EXPECT_EQ(Ipptool(LocalSocketUri(kSignResource), "/usr/share/cups/ipptool/get-jobs.test").exit_code, 0);
  // ipptool -E first upgrades its connection to TLS (HTTP Upgrade), and the request goes on over it.
  const CommandResult upgraded =
      RunCommand({"/usr/bin/ipptool", "-E", "-t", "-T", "10", kSignUri, "/usr/share/cups/ipptool/get-jobs.test"});
  EXPECT_EQ(upgraded.exit_code, 0) << upgraded.output << Log();
  EXPECT_EQ(Exchange("GET / HTTP/1.1\r\nHost: 1attacker.example:8632\r\nConnection: Upgrade\r\nUpgrade: TLS/1.2\r\n\r\n")
                .status,
            400);
  EXPECT_EQ(SendIpp(Via::LocalSocket, IPP_OP_GET_SYSTEM_ATTRIBUTES, kSystemResource).status, IPP_STATUS_OK);
  EXPECT_EQ(SendIpp(Via::Tcp, IPP_OP_GET_JOBS, kSignResource).status, IPP_STATUS_OK);
}

// The reproduction: a queue deleted while one of its jobs is being sent or printed, the freed
// memory poisoned (MALLOC_PERTURB_); the framework then used the freed queue and crashed, or
// deadlocked. While the job has not ended the deletion is refused; the job lands whole, and the
// queue is deleted once it is idle. The printing round repeats until the deletion has met the
// job printing; the service neither crashes nor hangs in any round.
TEST_F(Service, QueueWithAJobThatHasNotEndedIsNotDeleted) {
  Start({{"MALLOC_PERTURB_", "165"}});
  const fs::path folder = out() / "request-signature";
  const std::string uri = "file://" + folder.string() + "?ext=pdf";
  const fs::path big = WriteDoc("big.pdf", MakePdf(32 << 20, 9));
  const std::string big_data = ReadTextFile(big);
  int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, folder.c_str(), IN_CREATE), 0);

  // A new queue into the request-signature folder; its printer-id, the system's next queue number.
  int next_id = 3;
  auto create_queue = [&](const std::string& name) {
    const IppReply made = SendIpp(Via::LocalSocket, IPP_OP_CREATE_PRINTER, kSystemResource, NewQueue(name, uri));
    return made.status == IPP_STATUS_OK ? next_id++ : 0;
  };
  auto delete_queue = [&](int id) {
    return SendIpp(Via::LocalSocket, IPP_OP_DELETE_PRINTER, kSystemResource, PrinterId(id));
  };
  auto gone = [&](const std::string& name) {
    return SendIpp(Via::Tcp, IPP_OP_GET_PRINTER_ATTRIBUTES, QueueResource(name)).status == IPP_STATUS_ERROR_NOT_FOUND;
  };

  // Being sent: a chunked Print-Job whose second half comes after the deletion.
  for (int round = 1; round <= 5; round++) {
    SCOPED_TRACE("being sent, round " + std::to_string(round));
    const std::string name = "DoomedSent" + std::to_string(round);
    const int id = create_queue(name);
    ASSERT_GT(id, 0) << Log();
    const std::string data = MakePdf(200000, round);
    const std::string job = "Sent" + std::to_string(round);
    const std::string head = IppRequestBytes(IPP_OP_PRINT_JOB, QueueResource(name), "inkora-test", [&](ipp_t* r) {
      ippAddString(r, IPP_TAG_OPERATION, IPP_TAG_NAME, "job-name", nullptr, job.c_str());
      ippAddString(r, IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr, "application/pdf");
    }) + data.substr(0, data.size() / 2);
    const std::string tail = data.substr(data.size() / 2);
    auto chunk = [](const std::string& bytes) {
      char size[16];
      snprintf(size, sizeof(size), "%zx\r\n", bytes.size());
      return size + bytes + "\r\n";
    };
    int s = ConnectTo(8632);
    ASSERT_GE(s, 0);
    const std::string start = "POST " + QueueResource(name) +
                              " HTTP/1.1\r\nHost: localhost:8632\r\nContent-Type: application/ipp\r\n"
                              "Transfer-Encoding: chunked\r\n\r\n" + chunk(head);
    ASSERT_EQ(send(s, start.data(), start.size(), MSG_NOSIGNAL), static_cast<ssize_t>(start.size()));
    ASSERT_TRUE(WaitFor([&] { return JobState(QueueResource(name), 1) == IPP_JSTATE_HELD; }, 10000)) << Log();

    IppReply refused = delete_queue(id);
    EXPECT_EQ(refused.status, IPP_STATUS_ERROR_NOT_POSSIBLE) << Log();
    const std::string end = chunk(tail) + "0\r\n\r\n";
    ASSERT_EQ(send(s, end.data(), end.size(), MSG_NOSIGNAL), static_cast<ssize_t>(end.size()));
    EXPECT_EQ(ReadHttpReply(s).status, 200) << Log();
    close(s);
    EXPECT_TRUE(WaitPrinted(folder, job + "_1_", data)) << Log();
    ASSERT_TRUE(WaitFor([&] { return delete_queue(id).status == IPP_STATUS_OK; }, 10000)) << Log();
    EXPECT_TRUE(gone(name));
    ASSERT_FALSE(service_->Exited()) << Log();
  }

  // Printing: the deletion goes out the moment the job's file appears.
  int met = 0;
  for (int round = 1; round <= 10 && met < 3; round++) {
    SCOPED_TRACE("printing, round " + std::to_string(round));
    const std::string name = "DoomedPrinting" + std::to_string(round);
    const int id = create_queue(name);
    ASSERT_GT(id, 0) << Log();
    http_t* http = httpConnect2(LocalSocketPath().c_str(), 0, nullptr, AF_LOCAL, HTTP_ENCRYPTION_NEVER, 1, 10000,
                                nullptr);
    ASSERT_NE(http, nullptr);
    const std::string job = "Printing" + std::to_string(round);
    alignas(inotify_event) char events[4096];
    while (read(watch, events, sizeof(events)) > 0) {
    }
    auto print = std::async(std::launch::async, [&] {
      return Ipptool("ipp://localhost:8632" + QueueResource(name), kPrintJobNamedTest, {{"job", job}}, big.string(),
                     60000);
    });
    pollfd p{watch, POLLIN, 0};
    ASSERT_GT(poll(&p, 1, 30000), 0) << Log();
    ipp_t* request = ippNewRequest(IPP_OP_DELETE_PRINTER);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "system-uri", nullptr, "ipp://localhost/ipp/system");
    ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "printer-id", id);
    ippDelete(cupsDoRequest(http, request, kSystemResource.c_str()));
    const ipp_status_t status = cupsLastError();
    httpClose(http);
    ASSERT_EQ(print.get().exit_code, 0) << Log();
    // Refused while the job printed, or deleted once it had ended: never taken under it.
    ASSERT_TRUE(status == IPP_STATUS_ERROR_NOT_POSSIBLE || status == IPP_STATUS_OK) << ippErrorString(status);
    EXPECT_TRUE(WaitPrinted(folder, job + "_1_", big_data, 30000)) << Log();
    if (status == IPP_STATUS_ERROR_NOT_POSSIBLE) {
      met++;
      ASSERT_TRUE(WaitFor([&] { return delete_queue(id).status == IPP_STATUS_OK; }, 10000)) << Log();
    }
    EXPECT_TRUE(gone(name));
    ASSERT_FALSE(service_->Exited()) << Log();
  }
  close(watch);
  RecordProperty("printing_rounds_met", met);
  EXPECT_GE(met, 1) << "no deletion met a job printing";
  EXPECT_NE(Log().find("has jobs that have not ended; cancel them or wait for them to end, then delete it."),
            std::string::npos)
      << Log();
}

// A deleted queue's raw socket port stops: a new connection is refused, and one accepted before
// the deletion makes no job; the service runs on and the other queue prints.
TEST_F(Service, DeletedQueueStopsItsRawSocketPort) {
  Start();
  const std::string data = MakePdf(300000, 3);
  int early = ConnectTo(9101);
  ASSERT_GE(early, 0);
  ASSERT_EQ(send(early, data.data(), data.size() / 2, MSG_NOSIGNAL), static_cast<ssize_t>(data.size() / 2));
  ASSERT_TRUE(WaitLog("[Printer Request Signature (Inkora)] Accepted socket print connection"));

  ASSERT_EQ(SendIpp(Via::LocalSocket, IPP_OP_DELETE_PRINTER, kSystemResource, PrinterId(2)).status, IPP_STATUS_OK);
  EXPECT_TRUE(WaitFor([] { return !PortAccepts(9101) && !PortAccepts(9101, "::1"); }, 10000)) << Log();
  (void)send(early, data.data() + data.size() / 2, data.size() - data.size() / 2, MSG_NOSIGNAL);
  close(early);
  EXPECT_TRUE(WaitLog("[Printer Request Signature (Inkora)] Socket print job dropped: the queue was deleted."))
      << Log();
  // The reproduction: a document sent to the deleted queue's port.
  EXPECT_FALSE(SendRaw(9101, data));

  EXPECT_FALSE(service_->Exited());
  ASSERT_TRUE(RawPrint(9100, data));
  EXPECT_TRUE(WaitFor([&] { return PrintedIn(out() / "sign-myself") == data; }, 10000)) << Log();
  EXPECT_TRUE(FilesIn(out() / "request-signature").empty());
  EXPECT_FALSE(service_->Exited());
}

// The IPP status of an answer's body, or -1.
int IppStatusOf(const HttpReply& reply) {
  if (reply.body.size() < 4) return -1;
  return (static_cast<unsigned char>(reply.body[2]) << 8) | static_cast<unsigned char>(reply.body[3]);
}

// The reproduction: Delete-Printer (owner, local socket) again and again while 2 clients print to
// a queue made by Create-Printer, 0 to 5 ms apart, freed memory poisoned. The framework went on
// using the queue, or a job it had freed (a job thread started after the deletion's check had seen
// none): it crashed in every run of 40 rounds. Now each job is refused (the queue is going or
// gone) or lands whole, each refused deletion says the queue is busy, and nothing crashes.
TEST_F(Service, DeletePrinterRacingJobsTouchesNoFreedQueue) {
  Start({{"MALLOC_PERTURB_", "165"}});
  const fs::path folder = out() / "request-signature";
  const std::string uri = "file://" + folder.string() + "?ext=pdf";
  const std::string data = MakePdf(30000, 11);
  std::atomic<int> accepted{0}, refused{0}, other{0};
  int next_id = 3, refused_deletions = 0;
  for (int round = 0; round < 40; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string name = "Racing" + std::to_string(round);
    ASSERT_EQ(SendIpp(Via::LocalSocket, IPP_OP_CREATE_PRINTER, kSystemResource, NewQueue(name, uri)).status,
              IPP_STATUS_OK)
        << Log();
    const int id = next_id++;
    // The job name differs per round: job numbers start at 1 in every queue.
    const std::string job_name = "Race" + std::to_string(round);
    const std::string print =
        IppPost(QueueResource(name), "localhost:8632",
                IppRequestBytes(IPP_OP_PRINT_JOB, QueueResource(name), "inkora-test", [&](ipp_t* r) {
                  ippAddString(r, IPP_TAG_OPERATION, IPP_TAG_NAME, "job-name", nullptr, job_name.c_str());
                  ippAddString(r, IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr, "application/pdf");
                }) + data);
    std::vector<std::thread> clients;
    for (int c = 0; c < 2; c++)
      clients.emplace_back([&] {
        for (int i = 0; i < 3; i++) {
          const HttpReply r = Exchange(print);
          const int status = IppStatusOf(r);
          (r.status == 200 && status >= 0 && status < 0x100 ? accepted : r.status == 200 && status >= 0x400 ? refused
                                                                                                            : other)++;
        }
      });
    std::this_thread::sleep_for(std::chrono::milliseconds(round % 6));
    ipp_status_t status = IPP_STATUS_ERROR_NOT_POSSIBLE;
    for (int tries = 0; tries < 5000 && status == IPP_STATUS_ERROR_NOT_POSSIBLE; tries++) {
      status = SendIpp(Via::LocalSocket, IPP_OP_DELETE_PRINTER, kSystemResource, PrinterId(id)).status;
      if (status == IPP_STATUS_ERROR_NOT_POSSIBLE) {
        refused_deletions++;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    for (auto& t : clients) t.join();
    ASSERT_EQ(status, IPP_STATUS_OK) << Log();
    ASSERT_FALSE(service_->Exited()) << Log();
  }
  RecordProperty("jobs_accepted", accepted.load());
  RecordProperty("jobs_refused", refused.load());
  RecordProperty("deletions_refused", refused_deletions);
  EXPECT_EQ(other, 0);
  EXPECT_GT(refused, 0) << "no job met a deletion";
  // Every accepted job ended before its queue went, each with its whole file.
  const std::vector<std::string> files = FilesIn(folder);
  EXPECT_EQ(files.size(), static_cast<size_t>(accepted.load()));
  for (const std::string& f : files) {
    EXPECT_EQ(fs::path(f).extension(), ".pdf") << f;
    EXPECT_EQ(ReadTextFile(folder / f), data) << f;
  }
  EXPECT_FALSE(service_->Exited());
  ASSERT_TRUE(RawPrint(9100, data));
  EXPECT_TRUE(WaitFor([&] { return PrintedIn(out() / "sign-myself") == data; }, 10000)) << Log();
}

}  // namespace
