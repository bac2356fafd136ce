// The fatal-signal half of the crash reporter: writes one crash event into the
// pending folder using only async-signal-safe calls, then lets the signal end
// the process as it would have without us.
#pragma once

#include <string>

// Our client, as the event's "sdk" and the X-Sentry-Auth header name it.
inline constexpr const char* kCrashReporterSdkName = "inkora.crash-reporter";
inline constexpr const char* kCrashReporterSdkVersion = "1.0.0";

// The fixed parts of every report, worked out before any crash.
struct CrashSignalSetup {
  std::string folder;       // pending-report folder, must exist
  std::string eventId;      // 32 lower-case hex digits
  std::string release;
  std::string environment;
};

// Installs the handler for SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT (once
// per process; later calls do nothing and return false). Gives the calling
// thread an alternate signal stack when it has none, so a stack overflow on
// it is reported too. Handlers that were installed before are kept and run
// after the report has been written.
bool crashSignalHandlerInstall(const CrashSignalSetup& setup);

// Pending report files: "<20-digit crash time in ns>-<event id>.json"; the
// name sorts by crash time. A report is written under this name plus ".tmp"
// and renamed once complete.
inline constexpr const char* kCrashReportSuffix = ".json";
bool crashReportFileNameIsValid(const std::string& name);
