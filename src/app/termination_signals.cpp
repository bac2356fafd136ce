// SIGTERM, SIGINT and SIGHUP belong to the application: they end it through its
// termination (platform/application.cpp installs its handlers with sigaction).
// The printing framework installs process-wide handlers of its own for the same
// signals with signal() when its system starts, on the printer service's thread,
// and would leave the application running without its printing system. This
// definition, linked into the executable, takes the place of the C library's
// signal() for every library of the process: for those three signals it changes
// nothing and reports the handler in place; every other signal is set as asked.
// The printer-only host has no such definition and keeps the framework's handlers.
#include <dlfcn.h>
#include <signal.h>

extern "C" sighandler_t signal(int sig, sighandler_t handler) noexcept {
  if (sig == SIGTERM || sig == SIGINT || sig == SIGHUP) {
    struct sigaction current {};
    sigaction(sig, nullptr, &current);
    return current.sa_handler;
  }
  using SignalFunction = sighandler_t (*)(int, sighandler_t);
  static auto next = reinterpret_cast<SignalFunction>(dlsym(RTLD_NEXT, "signal"));
  return next ? next(sig, handler) : SIG_ERR;
}
