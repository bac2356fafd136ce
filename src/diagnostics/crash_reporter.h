// A small crash reporter speaking the Sentry envelope protocol: a fatal signal
// writes one crash event into a folder of pending reports beside the
// application log; the next start sends what is pending to the DSN's envelope
// endpoint on a worker of the global queue.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

// What the start call's block fills in.
// The reporter produces crash events and nothing else: it has no session
// tracking, no tracing and no capture of failed HTTP requests, so the last
// three options, whatever their value, never make it send a session, a
// transaction or an HTTP-failure event. They are here so that the caller's
// block states its choice.
struct CrashReporterOptions {
  std::string dsn;  // "http(s)://KEY[:SECRET]@HOST[:PORT][/PATH]/PROJECT"; empty: the reporter stays off
  std::string release;
  std::string environment = "production";
  bool enableAutoSessionTracking = false;
  double tracesSampleRate = 0;
  bool captureFailedRequests = false;
};

using CrashReporterConfigure = std::function<void(CrashReporterOptions&)>;

// Runs the block on a fresh options record, then (once per process; later
// calls do nothing) installs the fatal-signal handler and queues the sending of
// pending reports on a worker of the global queue. Returns without waiting for
// any network work. An empty or unusable DSN leaves the reporter off: no
// handler, nothing written, nothing sent. Never logs the DSN.
void crashReporterStart(const CrashReporterConfigure& configureOptions);

// The same with a pending-report folder of the caller's choice (tests).
void crashReporterStartInFolder(const CrashReporterConfigure& configureOptions, const std::string& folder);

// HOME/Library/Logs/InkoraPrint/crash-reports: beside the application log.
std::string crashReporterPendingFolder();

// Where and how reports are posted, worked out from a DSN.
struct CrashReporterEndpoint {
  std::string url;         // SCHEME://HOST[:PORT][/PATH]/api/PROJECT/envelope/
  std::string authHeader;  // value of X-Sentry-Auth
};

// nullopt for anything but an http or https DSN with a key, a host and a project.
std::optional<CrashReporterEndpoint> crashReporterEndpointFromDsn(const std::string& dsn);

inline constexpr size_t kCrashReportsKept = 20;
inline constexpr long kCrashReportConnectTimeoutSeconds = 10;
inline constexpr long kCrashReportTimeoutSeconds = 30;

// On the calling thread: drops the oldest reports beyond kCrashReportsKept,
// then posts each remaining one, oldest first, and removes those answered with
// a 2xx status. A report that is not valid JSON is dropped.
void crashReporterSendPendingReports(const std::string& folder, const CrashReporterEndpoint& endpoint);

// The envelope posted for one stored event (one line of JSON).
std::string crashReporterEnvelope(const std::string& eventId, const std::string& eventJson);

// Waits until the sending queued by the start call has finished; false when it
// is still running after the timeout (tests).
bool crashReporterWaitForPendingSends(std::chrono::milliseconds timeout);
