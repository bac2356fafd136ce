// Print-to-page latency with the real application: jobs are printed to the raw
// socket ports of both queues, one at a time; for each, the time from the
// rename of its file to its final ".pdf" name (seen here through inotify) to
// the page's report of it (its "log" line on the application's standard error,
// stamped to the millisecond) is taken. Holds the printer ports lock.
// Usage: bench_print_to_page_latency [jobs (50)]
#include "bench_stats.h"
#include "support/pdf_fixtures.h"
#include "support/print_client.h"
#include "support/app_session.h"
#include "support/port_lock.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <thread>

namespace fs = std::filesystem;

namespace {

double nowMs() {
  timespec t;
  clock_gettime(CLOCK_REALTIME, &t);
  return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_nsec) / 1e6;
}

// "YYYY-MM-DD HH:MM:SS.mmm ..." (local time) as milliseconds since the epoch; -1 when not.
double stampMs(const std::string& line) {
  struct tm local {};
  int ms = 0;
  if (sscanf(line.c_str(), "%d-%d-%d %d:%d:%d.%d", &local.tm_year, &local.tm_mon, &local.tm_mday, &local.tm_hour,
             &local.tm_min, &local.tm_sec, &ms) != 7)
    return -1;
  local.tm_year -= 1900;
  local.tm_mon -= 1;
  local.tm_isdst = -1;
  return static_cast<double>(mktime(&local)) * 1000.0 + ms;
}

// The time of the first stderr line that holds the text; -1 when none yet.
double lineTime(const std::string& text, const std::string& needle) {
  size_t at = text.find(needle);
  if (at == std::string::npos) return -1;
  size_t start = text.rfind('\n', at);
  return stampMs(text.substr(start == std::string::npos ? 0 : start + 1));
}

}  // namespace

int main(int argc, char** argv) {
  int jobs = argc > 1 ? std::max(1, atoi(argv[1])) : 50;
  PortLock ports;
  AppSession app;
  app.start({"--hidden"});
  if (!app.waitForLog("[startFileWatcher] Watching ") || !WaitForPrinter()) {
    fprintf(stderr, "the application did not start\n%s", app.diagnostics().c_str());
    return 1;
  }
  const char* folders[] = {"sign-myself", "request-signature"};
  const char* labels[] = {"sign_myself", "request_signature"};
  int inotifyFd = inotify_init1(IN_CLOEXEC);
  std::map<int, fs::path> watched;
  for (const char* folder : folders) {
    fs::path path = app.outputDir() / folder;
    watched[inotify_add_watch(inotifyFd, path.c_str(), IN_MOVED_TO)] = path;
  }

  std::vector<double> latencies;
  for (int i = 0; i < jobs; ++i) {
    int queue = i % 2;
    if (!RawPrint(9100 + queue, SmallPdf("bench job " + std::to_string(i)))) {
      fprintf(stderr, "job %d: could not send\n", i);
      return 1;
    }
    // The rename to the final name, as it happens.
    fs::path finalPath;
    double renamedAt = -1;
    while (finalPath.empty()) {
      pollfd p{inotifyFd, POLLIN, 0};
      if (poll(&p, 1, 20000) <= 0) {
        fprintf(stderr, "job %d: no file within 20 s\n%s", i, app.diagnostics().c_str());
        return 1;
      }
      alignas(inotify_event) char buffer[4096];
      ssize_t n = read(inotifyFd, buffer, sizeof buffer);
      double at = nowMs();
      for (char* q = buffer; n > 0 && q < buffer + n;) {
        auto* event = reinterpret_cast<inotify_event*>(q);
        std::string name = event->len ? event->name : "";
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".pdf") == 0) {
          finalPath = watched[event->wd] / name;
          renamedAt = at;
        }
        q += sizeof(inotify_event) + event->len;
      }
    }
    std::string line = std::string("[JS] Printed document (") + labels[queue] + "): " + finalPath.string();
    double heardAt = -1;
    for (int wait = 0; wait < 2000 && heardAt < 0; ++wait) {
      heardAt = lineTime(app.stderrText(), line);
      if (heardAt < 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (heardAt < 0) {
      fprintf(stderr, "job %d: the page never reported %s\n", i, finalPath.c_str());
      return 1;
    }
    latencies.push_back(heardAt - renamedAt);
  }
  close(inotifyFd);
  app.stop();
  printf("jobs: %d over raw sockets 9100/9101, one at a time\n", jobs);
  printf("rename -> page report: median %.0f ms, p95 %.0f ms, min %.0f ms, max %.0f ms\n", percentile(latencies, 0.5),
         percentile(latencies, 0.95), *std::min_element(latencies.begin(), latencies.end()),
         *std::max_element(latencies.begin(), latencies.end()));
  printf("(the watcher's 1.0 s gathering is intended; times have millisecond resolution)\n");
  return 0;
}
