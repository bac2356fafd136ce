// Starts the crash reporter (pending folder under HOME) and then crashes the
// way its first argument says: crash_reporter_helper MODE DSN RELEASE.
#include "diagnostics/crash_reporter.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

int gMarker = -1;

// A handler of the program's own, installed before the reporter's.
void previousHandler(int sig) {
  const char text[] = "previous handler ran\n";
  if (write(gMarker, text, sizeof text - 1) < 0) _exit(3);
  signal(sig, SIG_DFL);
}

void installPreviousHandler(int sig, const char* home) {
  std::string marker = std::string(home) + "/previous-handler";
  gMarker = open(marker.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  struct sigaction action {};
  action.sa_handler = previousHandler;
  sigemptyset(&action.sa_mask);
  sigaction(sig, &action, nullptr);
}

// Opaque to the compiler, so neither the store nor the division is dropped.
uintptr_t volatile gNullAddress = 0;
int volatile gZero = 0;
int volatile gOne = 1;

void nullWrite() {
  auto* target = reinterpret_cast<int volatile*>(gNullAddress);
  *target = 1;
}

int volatile gDepth = 0;

__attribute__((noinline)) int recurse(int level) {
  volatile char frame[512];
  frame[0] = static_cast<char>(level);
  if (level < gDepth) return 0;  // never true: gDepth stays 0
  return recurse(level + 1) + frame[0];
}

int divideByZero() {
  int volatile result = gOne / gZero;
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: %s MODE DSN RELEASE\n", argv[0]);
    return 2;
  }
  std::string mode = argv[1];
  std::string dsn = argv[2];
  std::string release = argv[3];
  const char* home = getenv("HOME");
  if (mode == "chained-segv") installPreviousHandler(SIGSEGV, home);
  if (mode == "chained-abort") installPreviousHandler(SIGABRT, home);

  crashReporterStart([&](CrashReporterOptions& options) {
    options.dsn = dsn;
    options.release = release;
    options.environment = "production";
    options.enableAutoSessionTracking = false;
    options.tracesSampleRate = 0;
    options.captureFailedRequests = false;
  });

  if (mode == "segv" || mode == "chained-segv") nullWrite();
  if (mode == "abort" || mode == "chained-abort") abort();
  if (mode == "overflow") return recurse(1);
  if (mode == "fpe") return divideByZero();
  if (mode == "ill") __builtin_trap();
  if (mode == "thread-segv") {
    std::thread crasher(nullWrite);
    crasher.join();
  }
  if (mode == "send") {
    bool done = crashReporterWaitForPendingSends(std::chrono::seconds(60));
    return done ? 0 : 1;
  }
  fprintf(stderr, "unknown mode %s\n", mode.c_str());
  return 2;
}
