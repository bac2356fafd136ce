// The real application at rest and under limit-sized replies: its wake-ups a
// second (voluntary and involuntary context switches of each of its threads,
// from /proc/PID/task/*/status) and its CPU a minute (utime + stime of
// /proc/PID/stat) while the page is loaded with nothing to do, then its peak
// RSS (VmHWM, reset through /proc/PID/clear_refs) for one and for twenty
// "httpGet" replies of the page's limit made of bytes 0x01 (six bytes each once
// escaped for the page), and the time until the page has them. The printing
// system's one-second timer is the only periodic wake-up expected. Holds the
// printer ports lock.
// Usage: bench_reply_memory_and_rest [seconds at rest (30)]
#include "support/app_session.h"
#include "support/context_switches.h"
#include "support/page_driver.h"
#include "support/port_lock.h"
#include "support/test_http_server.h"

#include <nlohmann/json.hpp>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

namespace {

constexpr size_t kLimit = 1048576;  // the page's reply limit

std::string script(const std::string& base) {
  return "(function () {\n  var base = " + nlohmann::json(base).dump() + ";\n" + R"JS(
  var bridge = window.InkoraPage.bridge;
  function get(n) {
    var left = n;
    for (var i = 0; i < n; i++) {
      bridge.httpGet(base + '/ones?' + i, function (text, error) {
        if (--left === 0) bridge.log('bench done ' + n);
      });
    }
  }
  var original = window.inkora.handleCallback;
  window.inkora.handleCallback = function (url) {
    var m = /^inkoraprinter:\/\/bench\/(\d+)$/.exec(url);
    if (m) get(Number(m[1])); else original(url);
  };
  bridge.log('bench ready');
})();
)JS";
}

struct ThreadFigures {
  std::string name;
  long long switches = 0;
};

std::map<std::string, ThreadFigures> threadsOf(pid_t pid) {
  std::map<std::string, ThreadFigures> threads;
  std::error_code ignored;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ignored)) {
    ThreadFigures figures;
    std::ifstream comm(task.path() / "comm");
    std::getline(comm, figures.name);
    figures.switches = ContextSwitchesIn(task.path() / "status");
    threads[task.path().filename().string()] = figures;
  }
  return threads;
}

// utime + stime of the process, in seconds.
double cpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

long long memoryKiB(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind(field + ":", 0) == 0) return std::stoll(line.substr(field.size() + 1));
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  const int restSeconds = argc > 1 ? std::max(1, atoi(argv[1])) : 30;
  PortLock ports;
  TestHttpServer service;
  service.setConcurrent(true);
  const std::string ones(kLimit, '\x01');
  service.setDefaultReply({200, "OK", {}, ones});

  AppSession app;
  app.useOwnBundle();
  AddPageScript(app, "bench-replies.js", script(service.url("")));
  app.start();
  if (!app.waitForLog("[JS] bench ready", std::chrono::seconds(60))) {
    std::fprintf(stderr, "the page did not start\n%s\n", app.diagnostics().c_str());
    return 1;
  }
  const pid_t pid = app.appPid();
  const long long started = memoryKiB(pid, "VmRSS");
  auto replies = [&](int n, long long resting) {
    std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";  // resets VmHWM
    const size_t logFrom = app.logText().size();
    const auto sent = std::chrono::steady_clock::now();
    app.runInDisplay("'" + app.executable().string() + "' 'inkoraprinter://bench/" + std::to_string(n) + "'");
    if (!app.waitForLog("[JS] bench done " + std::to_string(n), std::chrono::seconds(300), logFrom)) {
      std::fprintf(stderr, "no answer to %d replies\n%s\n", n, app.diagnostics().c_str());
      std::exit(1);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
    const long long peak = memoryKiB(pid, "VmHWM");
    std::printf("%2d limit-sized replies (%zu bytes of 0x01 each): peak RSS %lld MiB (%+lld MiB over rest), "
                "answered in %.2f s\n",
                n, kLimit, peak / 1024, (peak - resting) / 1024, seconds);
  };
  std::printf("RSS once the page is ready: %lld MiB\n", started / 1024);
  // The first reply also starts the URL session, whose thread is then measured at rest.
  replies(1, started);
  // Let it settle before measuring rest.
  std::this_thread::sleep_for(std::chrono::seconds(5));

  const auto before = threadsOf(pid);
  const double cpuBefore = cpuSeconds(pid);
  std::this_thread::sleep_for(std::chrono::seconds(restSeconds));
  const auto after = threadsOf(pid);
  const double cpu = cpuSeconds(pid) - cpuBefore;
  long long total = 0;
  std::printf("At rest for %d s (pid %d), threads that woke:\n", restSeconds, static_cast<int>(pid));
  for (const auto& [tid, figures] : after) {
    auto was = before.find(tid);
    const long long woke = figures.switches - (was == before.end() ? 0 : was->second.switches);
    total += woke;
    if (woke > 0)
      std::printf("  thread %-8s %-16s %6.2f wake-ups/s\n", tid.c_str(), figures.name.c_str(),
                  static_cast<double>(woke) / restSeconds);
  }
  std::printf("  all %zu threads         %6.2f wake-ups/s\n", after.size(), static_cast<double>(total) / restSeconds);
  std::printf("  CPU                    %6.3f s a minute\n", cpu * 60.0 / restSeconds);

  const long long resting = memoryKiB(pid, "VmRSS");
  std::printf("Resting RSS: %lld MiB\n", resting / 1024);
  replies(20, resting);
  return 0;
}
