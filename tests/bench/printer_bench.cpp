// Printer service benchmark: runs the real service and prints figures (not run by ctest).
//
//  1. One PDF of about 100 KB, 10 MB and 150 MB at a time over IPP: time from Print-Job sent to
//     the ".tmp" file and to the complete file under its final name; MB/s; `cp` of the same file
//     on the same disk beside it.
//  2. 200 small jobs over 8 parallel IPP clients: jobs per second, every file byte-identical.
//  3. 100 jobs at once across both queues over IPP and both raw socket ports (with BENCH_RAW_ONLY,
//     the 50 raw socket jobs alone): every job lands exactly once, byte-identical; jobs per second.
// Knobs: BENCH_SKIP_SIZES, BENCH_ONLY_MIX (parts to leave out), BENCH_RAW_ONLY, BENCH_LOG_LEVEL and
// BENCH_KEEP (the service's log level; keep its log in /tmp/bench-service.log), BENCH_SERVICE_EXE.
#include <cups/cups.h>
#include <sys/inotify.h>

#include <algorithm>
#include <atomic>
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

  // 2. 200 small jobs over 8 parallel clients, and from one client for comparison.
  printf("\n");
  for (int kClients : {8, 1}) {
    if (getenv("BENCH_ONLY_MIX")) break;
    constexpr int kJobs = 200;
    std::vector<std::string> docs;
    for (int i = 0; i < kJobs; i++) {
      docs.push_back(MakePdf(8 * 1024, 1000 + i + 1000 * kClients));
      WriteFile(dir.path() / ("small" + std::to_string(i) + ".pdf"), docs.back());
    }
    std::atomic<int> next{0}, failed{0};
    auto t0 = Clock::now();
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; c++)
      clients.emplace_back([&] {
        for (int i; (i = next++) < kJobs;)
          if (!PrintJob(kSignResource, "small-" + std::to_string(i), dir.path() / ("small" + std::to_string(i) + ".pdf")))
            failed++;
      });
    for (auto& t : clients) t.join();
    bool landed = WaitFor([&] { return CheckLanded({sign}, docs).exact == kJobs; }, 60000, 20);
    double secs = Seconds(Clock::now() - t0).count();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    Landed r = CheckLanded({sign}, docs);
    if (landed && failed == 0 && r.ok())
      printf("%d small jobs (8 KB) over %d IPP clients: %.2f s, %.1f jobs/s, every file byte-identical: yes\n", kJobs,
             kClients, secs, kJobs / secs);
    else
      printf("%d small jobs (8 KB) over %d IPP clients: NOT all landed exactly once within 60 s (%d requests failed; %s)\n",
             kJobs, kClients, failed.load(), r.text().c_str());
    if (getenv("BENCH_KEEP"))
      fs::copy_file(dir.path() / "service.log", "/tmp/bench-service.log", fs::copy_options::overwrite_existing);
    for (auto& f : FilesIn(sign)) fs::remove(sign / f);
    if (!WaitFor([&] { return FilesIn(sign).empty(); }, 5000)) printf("  (late files kept arriving)\n");
    for (auto& f : FilesIn(sign)) fs::remove(sign / f);
  }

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
    bool landed = WaitFor([&] { return CheckLanded({sign, request}, all).exact == all.size(); }, 60000, 20);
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
  return 0;
}
