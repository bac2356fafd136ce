// Printer service over a long life and at its end: runs the real service and prints figures (not
// run by ctest).
//
//  1. Get-Jobs (which-jobs all, every attribute) with 1,000 and with 5,000 jobs listed (Create-Jobs
//     that wait for their documents, which the history bound does not drop): median of 10 answers.
//  2. 20,000 jobs of 100 KB over 4 clients: the service's resident size every 2,000 jobs, the
//     time a Get-Jobs takes then, and the longest Get-Printer-Attributes answer (a state save holds
//     the queues' locks while it writes).
//  3. SIGTERM to exit: idle, with a Create-Job waiting, with an idle connection, and while 4
//     clients print; 5 rounds each, the longest.
// Knobs: BENCH_JOBS (part 2's job count), BENCH_SKIP (parts to leave out, e.g. "13").
#include <cups/cups.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>

#include "printer/service_harness.h"
#include "support/port_lock.h"

using namespace printer_test;
using Seconds = std::chrono::duration<double>;

namespace {

// The resource every request is posted to; the printer URI inside each request comes from kSignUri
// instead.
const char* kSignResource = "/ipp/print/Sign_Myself_(Inkora)";

// Opens a blocking, unencrypted IPv4 connection to the service on localhost port 8632 with a
// 30,000 ms timeout; it gives null when the connection fails, which the printing clients of part 3
// use as their signal to stop.
http_t* Connect() {
  return httpConnect2("localhost", 8632, nullptr, AF_INET, HTTP_ENCRYPTION_NEVER, 1, 30000, nullptr);
}

// Every request carries the same printer-uri and the user name "bench"; cupsDoRequest and
// cupsDoFileRequest free the request once it is sent.
ipp_t* Request(ipp_op_t op) {
  ipp_t* req = ippNewRequest(op);
  ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, kSignUri);
  ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, "bench");
  return req;
}

// Sends the file as a Print-Job's document and discards the answer; cupsLastError counts as
// success for any successful-ok status, up to successful-ok-events-complete. The callers here
// ignore the result.
bool PrintJob(http_t* http, const fs::path& file) {
  ipp_t* req = Request(IPP_OP_PRINT_JOB);
  ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_NAME, "job-name", nullptr, "bench");
  ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr, "application/pdf");
  ippDelete(cupsDoFileRequest(http, req, kSignResource, file.c_str()));
  return cupsLastError() <= IPP_STATUS_OK_EVENTS_COMPLETE;
}

// Only TimeOf writes it, and only for Get-Jobs; LongLife's main thread reads it right after its
// own Get-Jobs, and the poller never asks Get-Jobs.
int listed_jobs = 0;  // in the last Get-Jobs answer

// Times one request from sending to the parsed answer. For Get-Jobs it asks for all jobs with all
// attributes and counts the job-id attributes, one per listed job, into listed_jobs.
double TimeOf(http_t* http, ipp_op_t op) {
  ipp_t* req = Request(op);
  if (op == IPP_OP_GET_JOBS) {
    ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "which-jobs", nullptr, "all");
    ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr, "all");
  }
  const auto start = Clock::now();
  ipp_t* answer = cupsDoRequest(http, req, kSignResource);
  const double took = Seconds(Clock::now() - start).count();
  if (op == IPP_OP_GET_JOBS) {
    listed_jobs = 0;
    for (ipp_attribute_t* a = ippFindAttribute(answer, "job-id", IPP_TAG_INTEGER); a;
         a = ippFindNextAttribute(answer, "job-id", IPP_TAG_INTEGER))
      listed_jobs++;
  }
  ippDelete(answer);
  return took;
}

// Parses the number after the six-character "VmRSS:" prefix, in kB, since atol skips the padding
// spaces; it returns -1 when the line is absent.
long ResidentKb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return atol(line.c_str() + 6);
  return -1;
}

// Each Run starts one service process with HOME, its output folder, its log file and its runtime
// directory all inside a new temporary directory, so that jobs and files from one part or round
// stay out of the next.
struct Run {
  TempDir dir;
  std::unique_ptr<ServiceProcess> service;
  Run() {
    fs::create_directories(dir.path() / "home");
    fs::create_directories(dir.path() / "run");
    // Owner-only access, as the XDG base directory rules ask of a runtime directory.
    fs::permissions(dir.path() / "run", fs::perms::owner_all);
    service = std::make_unique<ServiceProcess>(
        ServiceExe(),
        Env{{"HOME", (dir.path() / "home").string()},
            {"INKORA_OUTPUT_DIR", (dir.path() / "out").string()},
            {"INKORA_LOG_FILE", (dir.path() / "service.log").string()},
            {"XDG_RUNTIME_DIR", (dir.path() / "run").string()}},
        dir.path());
    // A service that does not start is only reported, and the part goes on regardless.
    if (!service->WaitListening(20000)) fprintf(stderr, "the service did not start\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
};

// Part 1 adds jobs cumulatively: made carries over, so the 5,000 mark adds 4,000 Create-Jobs to
// the first 1,000. Each of these jobs has no document and stays listed. Once the 10 times are
// sorted, times[5] is the upper of the two middle values.
void GetJobsTimes() {
  printf("1. Get-Jobs, which-jobs all\n");
  Run run;
  http_t* http = Connect();
  int made = 0;
  for (int target : {1000, 5000}) {
    for (; made < target; made++) ippDelete(cupsDoRequest(http, Request(IPP_OP_CREATE_JOB), kSignResource));
    std::vector<double> times;
    for (int i = 0; i < 10; i++) times.push_back(TimeOf(http, IPP_OP_GET_JOBS));
    std::sort(times.begin(), times.end());
    printf("   %5d jobs: median %.3f s, min %.3f s, max %.3f s\n", target, times[5], times.front(), times.back());
  }
  httpClose(http);
}

// Part 2 has four clients share the counter next, and each claims a job with next++ until the
// claim passes jobs, so exactly jobs Print-Jobs are sent, e.g. 20,000. Meanwhile a poller times
// Get-Printer-Attributes every 50 ms and keeps the longest time.
void LongLife(int jobs) {
  printf("2. %d jobs of 100 KB over 4 clients\n", jobs);
  Run run;
  const fs::path doc = run.dir.path() / "doc.pdf";
  WriteFile(doc, MakePdf(100000, 1));
  std::atomic<int> next{0};
  std::atomic<bool> done{false};
  // Only the poller writes this value, so its plain compare-then-store cannot lose a larger value
  // to another writer.
  std::atomic<double> longest_attributes{0};
  std::thread poller([&] {
    http_t* http = Connect();
    while (!done) {
      const double t = TimeOf(http, IPP_OP_GET_PRINTER_ATTRIBUTES);
      if (t > longest_attributes) longest_attributes = t;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    httpClose(http);
  });
  std::vector<std::thread> clients;
  for (int c = 0; c < 4; c++)
    clients.emplace_back([&] {
      http_t* http = Connect();
      while (next++ < jobs) PrintJob(http, doc);
      httpClose(http);
    });
  http_t* http = Connect();
  // A report is printed at every 2,000 claimed jobs, not finished ones, so up to four jobs of a
  // mark may still be in flight. A remainder below 2,000 is not reported; with jobs = 5,000, marks
  // fall at 2,000 and 4,000 only.
  for (int mark = 2000; mark <= jobs; mark += 2000) {
    while (next.load() < mark) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const double get_jobs = TimeOf(http, IPP_OP_GET_JOBS);
    printf("   job %5d: resident %6ld kB, Get-Jobs %.3f s (%d listed), longest Get-Printer-Attributes so far %.3f s\n",
           mark, ResidentKb(run.service->pid()), get_jobs, listed_jobs, longest_attributes.load());
    fflush(stdout);
  }
  httpClose(http);
  for (auto& t : clients) t.join();
  // done is set only after every client has joined, so the longest Get-Printer-Attributes time
  // spans the whole run.
  done = true;
  poller.join();
}

// Part 3 uses a new service for each of 4 cases × 5 rounds and times SIGTERM to exit, waiting up
// to 90,000 ms; only each case's longest round is printed.
void SigtermTimes() {
  printf("3. SIGTERM to exit (5 rounds each, longest)\n");
  struct Case {
    const char* what;
    int holding;  // 0 idle, 1 Create-Job waiting, 2 idle connection, 3 printing
  };
  for (const Case c : {Case{"idle", 0}, Case{"a Create-Job waiting", 1}, Case{"an idle connection", 2},
                       Case{"4 clients printing", 3}}) {
    double longest = 0;
    for (int round = 0; round < 5; round++) {
      Run run;
      const fs::path doc = run.dir.path() / "doc.pdf";
      WriteFile(doc, MakePdf(100000, 1));
      // Cases 1 and 2 keep one connection open across the signal: case 1 leaves a Create-Job
      // waiting for its document, while case 2 lets an answered connection idle.
      http_t* held = c.holding == 1 || c.holding == 2 ? Connect() : nullptr;
      if (c.holding == 1) ippDelete(cupsDoRequest(held, Request(IPP_OP_CREATE_JOB), kSignResource));
      if (c.holding == 2) ippDelete(cupsDoRequest(held, Request(IPP_OP_GET_PRINTER_ATTRIBUTES), kSignResource));
      std::atomic<bool> stop{false};
      std::vector<std::thread> clients;
      if (c.holding == 3)
        for (int i = 0; i < 4; i++)
          clients.emplace_back([&] {
            while (!stop) {
              http_t* http = Connect();
              if (!http) break;
              PrintJob(http, doc);
              httpClose(http);
            }
          });
      // Gives the held requests and the printing clients half a second to reach the service before
      // the signal.
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      const auto start = Clock::now();
      run.service->Signal(SIGTERM);
      run.service->WaitExit(90000);
      longest = std::max(longest, Seconds(Clock::now() - start).count());
      // The clients are stopped only after the time is taken, so their own winding down is not
      // counted.
      stop = true;
      for (auto& t : clients) t.join();
      if (held) httpClose(held);
    }
    printf("   %-22s %.3f s\n", c.what, longest);
  }
}

}  // namespace

// BENCH_SKIP is scanned for the digits 1 to 3; BENCH_JOBS is read with atoi, so text that is not a
// number gives 0 jobs, and part 2 then prints only its heading.
int main() {
  PortLock lock;
  const char* skip = getenv("BENCH_SKIP");
  auto skipped = [&](char part) { return skip && strchr(skip, part); };
  const char* jobs = getenv("BENCH_JOBS");
  if (!skipped('1')) GetJobsTimes();
  if (!skipped('2')) LongLife(jobs ? atoi(jobs) : 20000);
  if (!skipped('3')) SigtermTimes();
  return 0;
}
