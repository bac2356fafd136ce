// Printer service benchmark: runs the real service and prints figures (not run by ctest).
//
//  1. One PDF of about 100 KB, 10 MB and 150 MB at a time over IPP: time from Print-Job sent to
//     the ".tmp" file and to the complete file under its final name; MB/s; `cp` of the same file
//     on the same disk beside it.
//  2. 200 PDFs of 100 KB over 8 parallel IPP clients and from one client: jobs per second and how
//     many landed exactly once, byte-identical.
//  3. 100 jobs at once across both queues over IPP and both raw socket ports (with BENCH_RAW_ONLY,
//     the 50 raw socket jobs alone): every job lands exactly once, byte-identical; jobs per second.
//  4. 8 rounds of 200 one-client jobs on the same running service: each round's rate and the
//     service's CPU time, so that a cost per job that grows with the service's age shows.
// Knobs: BENCH_SKIP_SIZES, BENCH_ONLY_MIX (parts to leave out), BENCH_RAW_ONLY, BENCH_LOG_LEVEL and
// BENCH_KEEP (the service's log level; keep its log in /tmp/bench-service.log), BENCH_SERVICE_EXE.
#include <cups/cups.h>
#include <sys/inotify.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <map>
#include <thread>

#include "printer/service_harness.h"
#include "support/port_lock.h"

using namespace printer_test;
using Seconds = std::chrono::duration<double>;

namespace {

const char* kSignResource = "/ipp/print/Sign_Myself_(Inkora)";
const char* kRequestResource = "/ipp/print/Request_Signature_(Inkora)";

bool PrintJob(const char* resource, const std::string& job_name, const fs::path& file) {
  http_t* http = httpConnect2("localhost", 8632, nullptr, AF_UNSPEC, HTTP_ENCRYPTION_NEVER, 1, 30000, nullptr);
  if (!http) return false;
  ipp_t* req = ippNewRequest(IPP_OP_PRINT_JOB);
  std::string uri = std::string("ipp://localhost:8632") + resource;
  ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.c_str());
  ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, "bench");
  ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_NAME, "job-name", nullptr, job_name.c_str());
  ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr, "application/pdf");
  ipp_t* resp = cupsDoFileRequest(http, req, resource, file.c_str());
  bool ok = resp && ippGetStatusCode(resp) <= IPP_STATUS_OK_EVENTS_COMPLETE;
  ippDelete(resp);
  httpClose(http);
  return ok;
}

struct Stats {
  double median, min, max;
};
Stats Summarize(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  double med = v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  return {med, v.front(), v.back()};
}

// Waits for the ".tmp" creation and the final rename of one job in the watched folder.
bool WaitJobFile(int in, Clock::time_point* tmp_at, Clock::time_point* final_at, std::string* final_name) {
  bool have_tmp = false;
  alignas(inotify_event) char buf[8192];
  auto end = Clock::now() + std::chrono::seconds(120);
  while (Clock::now() < end) {
    pollfd p{in, POLLIN, 0};
    if (poll(&p, 1, 1000) <= 0) continue;
    ssize_t n = read(in, buf, sizeof(buf));
    auto now = Clock::now();
    for (char* q = buf; n > 0 && q < buf + n;) {
      auto* e = reinterpret_cast<inotify_event*>(q);
      std::string name = e->len ? e->name : "";
      if ((e->mask & IN_CREATE) && name.size() > 4 && name.compare(name.size() - 4, 4, ".tmp") == 0) {
        *tmp_at = now;
        have_tmp = true;
      }
      if (e->mask & IN_MOVED_TO) {
        *final_at = now;
        *final_name = name;
        return have_tmp;
      }
      q += sizeof(inotify_event) + e->len;
    }
  }
  return false;
}

double TimeCp(const fs::path& from, const fs::path& to) {
  auto t0 = Clock::now();
  CommandResult r = RunCommand({"/bin/cp", from.string(), to.string()}, 120000);
  double s = Seconds(Clock::now() - t0).count();
  fs::remove(to);
  return r.exit_code == 0 ? s : -1;
}

// How the folder's files match the expected documents: each document should be there once.
struct Landed {
  size_t files = 0, exact = 0, duplicates = 0, foreign = 0, missing = 0;
  bool ok() const { return duplicates == 0 && foreign == 0 && missing == 0; }
  std::string text() const {
    char b[160];
    snprintf(b, sizeof(b), "%zu files: %zu documents exactly once, %zu missing, %zu extra copies, %zu not matching any document",
             files, exact, missing, duplicates, foreign);
    return b;
  }
};
Landed CheckLanded(const std::vector<fs::path>& folders, const std::vector<std::string>& expected) {
  std::map<std::string, int> want;
  for (auto& d : expected) want[d]++;
  std::map<std::string, int> seen;
  Landed r;
  for (auto& folder : folders)
    for (auto& f : FilesIn(folder)) {
      r.files++;
      std::string content = ReadTextFile(folder / f);
      if (!want.count(content)) r.foreign++;
      else seen[content]++;
    }
  for (auto& [d, n] : want) {
    int got = seen[d];
    if (got == 0) r.missing += n;
    else {
      r.exact += std::min(got, n);
      if (got > n) r.duplicates += got - n;
      if (got < n) r.missing += n - got;
    }
  }
  return r;
}

// Waits until the folders hold `count` files under their final ".pdf" names (a cheap listing, so
// that the wait itself takes little from the service), then checks the contents once.
bool WaitLanded(const std::vector<fs::path>& folders, size_t count) {
  return WaitFor([&] {
    size_t n = 0;
    for (auto& folder : folders) n += PdfNamesIn(folder).size();
    return n >= count;
  }, 60000, 2);
}

// Sends docN.pdf (N below `jobs`) from `clients` parallel IPP clients, each job on its own connection.
struct Batch {
  Clock::time_point start;
  int failed = 0;
};
Batch PrintBatch(const fs::path& dir, int clients, int jobs, const std::string& name) {
  std::atomic<int> next{0}, failed{0};
  Batch b;
  b.start = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; c++)
    threads.emplace_back([&] {
      for (int i; (i = next++) < jobs;)
        if (!PrintJob(kSignResource, name + "-" + std::to_string(i), dir / ("doc" + std::to_string(i) + ".pdf")))
          failed++;
    });
  for (auto& t : threads) t.join();
  b.failed = failed;
  return b;
}

// Removes the folder's files, also those of jobs that were still arriving.
void ClearFolder(const fs::path& folder) {
  for (auto& f : FilesIn(folder)) fs::remove(folder / f);
  if (!WaitFor([&] { return FilesIn(folder).empty(); }, 5000)) printf("  (late files kept arriving)\n");
  for (auto& f : FilesIn(folder)) fs::remove(folder / f);
}

// User and system CPU time of a process so far.
double CpuSeconds(pid_t pid) {
  std::string stat = ReadTextFile("/proc/" + std::to_string(pid) + "/stat");
  size_t close_paren = stat.rfind(')');
  if (close_paren == std::string::npos) return 0;
  std::istringstream in(stat.substr(close_paren + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // Fields 3 to 13 come before utime (14) and stime (15).
  for (int i = 3; i <= 13 && in >> field; i++) {
  }
  in >> utime >> stime;
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

}  // namespace

int main() {
  PortLock lock;
  TempDir dir;
  if (getenv("BENCH_KEEP")) printf("working folder %s\n", dir.path().c_str());
  const fs::path out = dir.path() / "out", sign = out / "sign-myself", request = out / "request-signature";
  fs::create_directories(dir.path() / "home");
  const char* exe = getenv("BENCH_SERVICE_EXE") ? getenv("BENCH_SERVICE_EXE") : INKORA_PRINTER_SERVICE_EXE;
  ServiceProcess service(exe,
                         {{"HOME", (dir.path() / "home").string()},
                          {"INKORA_OUTPUT_DIR", out.string()},
                          {"INKORA_LOG_FILE", (dir.path() / "service.log").string()},
                          {"INKORA_LOG_LEVEL", getenv("BENCH_LOG_LEVEL") ? getenv("BENCH_LOG_LEVEL") : "error"}},
                         dir.path());
  if (!service.WaitListening() ||
      !WaitFor([&] { return fs::is_directory(sign) && fs::is_directory(request); }, 10000)) {
    fprintf(stderr, "the printer service did not start\n");
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  printf("\nPrinter service benchmark (%u hardware threads)\n\n", std::thread::hardware_concurrency());

  // 1. Single jobs by size.
  struct Size {
    const char* label;
    size_t bytes;
    int runs;
  };
  printf("%-8s %5s  %-28s %-28s %9s  %-28s\n", "size", "runs", "IPP sent -> .tmp (ms)", "IPP sent -> final (ms)",
         "MB/s", "cp same file (ms)");
  printf("%-8s %5s  %-28s %-28s %9s  %-28s\n", "", "", "median [min, max]", "median [min, max]", "median",
         "median [min, max]");
  for (const Size& s : {Size{"100 KB", 100 * 1024, 15}, Size{"10 MB", 10u << 20, 7}, Size{"150 MB", 150u << 20, 3}}) {
    if (getenv("BENCH_SKIP_SIZES")) break;
    const std::string data = MakePdf(s.bytes, 77);
    const fs::path doc = dir.path() / "doc.pdf";
    WriteFile(doc, data);
    std::vector<double> to_tmp, to_final, cp;
    for (int i = 0; i < s.runs; i++) {
      int in = inotify_init1(IN_CLOEXEC);
      inotify_add_watch(in, sign.c_str(), IN_CREATE | IN_MOVED_TO);
      Clock::time_point t_tmp, t_final;
      std::string name;
      auto t0 = Clock::now();
      bool sent = PrintJob(kSignResource, "size-" + std::to_string(i), doc);
      bool ok = sent && WaitJobFile(in, &t_tmp, &t_final, &name);
      close(in);
      if (!ok || fs::file_size(sign / name) != data.size()) {
        fprintf(stderr, "job of %s did not land\n", s.label);
        return 1;
      }
      if (i == 0 && ReadTextFile(sign / name) != data) {
        fprintf(stderr, "job of %s is not byte-identical\n", s.label);
        return 1;
      }
      fs::remove(sign / name);
      to_tmp.push_back(std::chrono::duration<double, std::milli>(t_tmp - t0).count());
      to_final.push_back(std::chrono::duration<double, std::milli>(t_final - t0).count());
      cp.push_back(TimeCp(doc, dir.path() / "copy.pdf") * 1000);
    }
    Stats a = Summarize(to_tmp), b = Summarize(to_final), c = Summarize(cp);
    char ca[64], cb[64], cc[64];
    snprintf(ca, sizeof(ca), "%.2f [%.2f, %.2f]", a.median, a.min, a.max);
    snprintf(cb, sizeof(cb), "%.2f [%.2f, %.2f]", b.median, b.min, b.max);
    snprintf(cc, sizeof(cc), "%.2f [%.2f, %.2f]", c.median, c.min, c.max);
    printf("%-8s %5d  %-28s %-28s %9.1f  %-28s\n", s.label, s.runs, ca, cb, (s.bytes / 1048576.0) / (b.median / 1000),
           cc);
    fs::remove(doc);
  }

  // 2. 200 PDFs of 100 KB over 8 parallel clients, and from one client in the same run.
  printf("\n");
  double rate_of[9] = {};
  size_t landed_of[9] = {};
  for (int kClients : {8, 1}) {
    if (getenv("BENCH_ONLY_MIX")) break;
    constexpr int kJobs = 200;
    std::vector<std::string> docs;
    for (int i = 0; i < kJobs; i++) {
      docs.push_back(MakePdf(100 * 1024, 1000 + i + 1000 * kClients));
      WriteFile(dir.path() / ("doc" + std::to_string(i) + ".pdf"), docs.back());
    }
    Batch b = PrintBatch(dir.path(), kClients, kJobs, "par");
    bool landed = WaitLanded({sign}, kJobs);
    double secs = Seconds(Clock::now() - b.start).count();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    Landed r = CheckLanded({sign}, docs);
    rate_of[kClients] = kJobs / secs;
    landed_of[kClients] = r.ok() && b.failed == 0 ? r.exact : 0;
    std::string note;
    if (!landed || b.failed || !r.ok()) note = " (" + std::to_string(b.failed) + " requests failed; " + r.text() + ")";
    printf("%d PDFs (100 KB) over %d IPP client%s: %.2f s, %.1f jobs/s, landed exactly once and byte-identical: "
           "%zu of %d%s\n", kJobs, kClients, kClients == 1 ? "" : "s", secs, kJobs / secs, r.exact, kJobs, note.c_str());
    if (getenv("BENCH_KEEP"))
      fs::copy_file(dir.path() / "service.log", "/tmp/bench-service.log", fs::copy_options::overwrite_existing);
    ClearFolder(sign);
  }
  if (!getenv("BENCH_ONLY_MIX"))
    printf("holds: all 200 landed once with 8 clients: %s; 8-client rate >= one-client rate: %s\n",
           landed_of[8] == 200 ? "yes" : "NO", rate_of[8] >= rate_of[1] ? "yes" : "NO");

  // 3. 100 jobs at once: both queues over IPP and both raw socket ports; or the raw socket jobs alone.
  {
    constexpr int kPerPath = 25;
    const bool raw_only = getenv("BENCH_RAW_ONLY") != nullptr;
    std::vector<std::string> sign_docs, request_docs;
    struct Job {
      int path;  // 0 IPP sign, 1 IPP request, 2 raw 9100, 3 raw 9101
      std::string data;
      fs::path file;
    };
    std::vector<Job> jobs;
    for (int p = raw_only ? 2 : 0; p < 4; p++)
      for (int i = 0; i < kPerPath; i++) {
        Job j{p, MakePdf(16 * 1024 + 97 * i, 5000 + p * 100 + i), dir.path() / ("mix" + std::to_string(p * 100 + i) + ".pdf")};
        WriteFile(j.file, j.data);
        (p % 2 == 0 ? sign_docs : request_docs).push_back(j.data);
        jobs.push_back(std::move(j));
      }
    std::atomic<int> failed{0};
    auto t0 = Clock::now();
    std::vector<std::thread> threads;
    for (auto& j : jobs)
      threads.emplace_back([&j, &failed] {
        bool ok = j.path == 0   ? PrintJob(kSignResource, "mix", j.file)
                  : j.path == 1 ? PrintJob(kRequestResource, "mix", j.file)
                                : SendRaw(j.path == 2 ? 9100 : 9101, j.data);
        if (!ok) failed++;
      });
    for (auto& t : threads) t.join();
    double sent_secs = Seconds(Clock::now() - t0).count();
    std::vector<std::string> all = sign_docs;
    all.insert(all.end(), request_docs.begin(), request_docs.end());
    bool landed = WaitLanded({sign, request}, all.size());
    double secs = Seconds(Clock::now() - t0).count();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    Landed rs = CheckLanded({sign}, sign_docs), rr = CheckLanded({request}, request_docs);
    const size_t n = jobs.size();
    const char* what = raw_only ? "25 each: raw 9100, raw 9101" : "25 each: IPP to each queue, raw 9100, raw 9101";
    if (landed && failed == 0 && rs.ok() && rr.ok())
      printf("%zu jobs at once (%s): all sent in %.2f s, all landed in %.2f s, %.1f jobs/s, each landed exactly once "
             "and byte-identical: yes\n", n, what, sent_secs, secs, n / secs);
    else
      printf("%zu jobs at once (%s): NOT all landed exactly once within 60 s (%d sends failed)\n  sign-myself: %s\n"
             "  request-signature: %s\n", n, what, failed.load(), rs.text().c_str(), rr.text().c_str());
  }

  // 4. Rounds of one-client jobs on the same running service.
  {
    constexpr int kRounds = 8, kJobs = 200;
    ClearFolder(sign);
    ClearFolder(request);
    std::vector<std::string> docs;
    for (int i = 0; i < kJobs; i++) {
      docs.push_back(MakePdf(8 * 1024, 9000 + i));
      WriteFile(dir.path() / ("doc" + std::to_string(i) + ".pdf"), docs.back());
    }
    printf("\n%d rounds of %d one-client jobs (8 KB) on one running service:\n", kRounds, kJobs);
    std::vector<double> rates;
    bool all_landed = true;
    for (int round = 1; round <= kRounds; round++) {
      const double cpu0 = CpuSeconds(service.pid());
      Batch b = PrintBatch(dir.path(), 1, kJobs, "round" + std::to_string(round));
      bool landed = WaitLanded({sign}, kJobs);
      double secs = Seconds(Clock::now() - b.start).count();
      Landed r = CheckLanded({sign}, docs);
      const double cpu = CpuSeconds(service.pid()) - cpu0;
      rates.push_back(kJobs / secs);
      all_landed = all_landed && landed && r.ok() && b.failed == 0;
      printf("  round %d: %.1f jobs/s, service CPU %.2f s, landed exactly once: %zu of %d\n", round, kJobs / secs, cpu,
             r.exact, kJobs);
      ClearFolder(sign);
    }
    const double change = (rates.back() - rates.front()) / rates.front() * 100;
    printf("holds: eighth round within 15%% of the first (%+.1f%%): %s; every job landed once: %s\n", change,
           std::abs(change) <= 15 ? "yes" : "NO", all_landed ? "yes" : "NO");
  }
  return 0;
}
