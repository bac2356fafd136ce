// Runs the printer service in the foreground (a host for tests and benchmarks).
#include <signal.h>

#include <chrono>
#include <thread>

#include "printer/printer_service.h"

int main() {
  // SIGTERM and SIGINT stop the service as printer_service_shutdown does (the framework's own
  // handlers only mark the time, and its run then waits for every client). Blocked in every
  // thread, they reach only the thread that waits for them here.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  std::thread([stop_signals] {
    int sig = 0;
    if (sigwait(&stop_signals, &sig) != 0) return;
    // A signal that comes while the system is still starting stops it once it runs.
    while (!printer_service_shutdown()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }).detach();
  return printer_service_main();
}
