/*
 * Turns a DSN into a post endpoint, installs the fatal-signal handler and sends the reports that
 * earlier runs left in the pending folder. crashReporterStartInFolder runs once per process: it
 * clears half-written ".tmp" files, installs the handler, then queues
 * crashReporterSendPendingReports on a global-queue worker. That job reads each report, checks
 * that it is one event line, wraps it in an envelope and posts it with curl. gSendsRunning,
 * guarded by gSendMutex, counts queued jobs so that crashReporterWaitForPendingSends can block
 * until they finish.
 */
#include "diagnostics/crash_reporter.h"

#include "core/paths.h"
#include "diagnostics/app_log.h"
#include "diagnostics/crash_signal_handler.h"
#include "platform/dispatch.h"
#include "platform/json.h"
#include "platform/uuid.h"

#include <curl/curl.h>
#include <glib.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

namespace fs = std::filesystem;

namespace {

// A larger file counts as unreadable and is dropped without being loaded: the limit is 1048576
// bytes.
constexpr std::uintmax_t kMaxReportBytes = 1024 * 1024;

std::mutex gSendMutex;
std::condition_variable gSendDone;
// Raised before the job is queued and lowered by the job itself under gSendMutex; gSendDone is
// notified each time it drops.
int gSendsRunning = 0;
// Set by the first start call once its options block has run, even when the DSN then turns out
// empty or unusable, so every later start returns early.
bool gStarted = false;

bool tokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// An empty string is rejected; "abc-1_X" passes, while "a:b" and "a.b" fail.
bool isToken(const std::string& text) { return !text.empty() && std::all_of(text.begin(), text.end(), tokenChar); }

// Printable ASCII without space: safe inside a URL we build and a log line.
bool isPlainText(const std::string& text) {
  // Returns true for an empty string, since all_of holds on no characters.
  return std::all_of(text.begin(), text.end(), [](char c) { return c > ' ' && c < 0x7f; });
}

// 32 lower-case hexadecimal digits.
std::string newEventId() {
  // Drops the dashes and lower-cases what is left, so a 36-character dashed UUID gives 32
  // characters.
  std::string id;
  for (char c : platform::newUuidString())
    if (c != '-') id += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return id;
}

std::string utcNow() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm utc{};
  gmtime_r(&now.tv_sec, &utc);
  char text[40];
  size_t n = strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  // Milliseconds come from the nanoseconds: tv_nsec 123456789 gives ".123Z"; the 19 date
  // characters plus 5 fit in the 40-byte buffer.
  snprintf(text + n, sizeof text - n, ".%03ldZ", now.tv_nsec / 1000000);
  return text;
}

// Returning the full size tells curl every byte was taken, so the response body is discarded
// without failing the transfer.
size_t discardBody(char*, size_t size, size_t count, void*) { return size * count; }

struct PostResult {
  CURLcode code = CURLE_OK;
  long status = 0;
};

PostResult post(const CrashReporterEndpoint& endpoint, const std::string& body) {
  PostResult result;
  CURL* curl = curl_easy_init();
  if (!curl) {
    result.code = CURLE_FAILED_INIT;
    return result;
  }
  std::string auth = "X-Sentry-Auth: " + endpoint.authHeader;
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Content-Type: application/x-sentry-envelope");
  headers = curl_slist_append(headers, auth.c_str());
  // An empty "Expect:" stops curl from adding its own Expect: 100-continue header to larger POST
  // bodies.
  headers = curl_slist_append(headers, "Expect:");
  std::string agent = std::string(kCrashReporterSdkName) + "/" + kCrashReporterSdkVersion;
  curl_easy_setopt(curl, CURLOPT_URL, endpoint.url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps curl from using signals for timeouts, since this runs on a worker thread.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, kCrashReportConnectTimeoutSeconds);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, kCrashReportTimeoutSeconds);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, agent.c_str());
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  // curl does not copy these bytes; body must stay alive until curl_easy_perform returns, which
  // holds because it is borrowed for the whole call.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discardBody);
  result.code = curl_easy_perform(curl);
  // status stays 0 when the transfer itself failed, so the caller checks code first.
  if (result.code == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return result;
}

std::optional<std::string> readReport(const fs::path& path) {
  std::error_code error;
  std::uintmax_t size = fs::file_size(path, error);
  if (error || size > kMaxReportBytes) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  std::string content = text.str();
  while (!content.empty() && (content.back() == '\n' || content.back() == '\r')) content.pop_back();
  return content;
}

// The event's id when the text is one well-formed event of ours.
std::optional<std::string> eventIdOf(const std::string& eventJson) {
  // The envelope is newline-delimited, so an event with an embedded newline would break its item.
  if (eventJson.find('\n') != std::string::npos) return std::nullopt;
  auto event = platform::jsonRead(eventJson);
  if (!event || !event->is_object()) return std::nullopt;
  auto id = event->find("event_id");
  if (id == event->end() || !id->is_string()) return std::nullopt;
  std::string text = id->get<std::string>();
  // isxdigit also accepts upper-case digits, so any 32 hex digits pass.
  if (text.size() != 32 || !std::all_of(text.begin(), text.end(), [](char c) { return std::isxdigit(c); })) {
    return std::nullopt;
  }
  return text;
}

void removeReport(const fs::path& path) {
  std::error_code ignored;
  // Errors are ignored; a report that cannot be removed is found again at the next start.
  fs::remove(path, ignored);
}

// Reports whose writer died before the rename: never complete, never sent. Done
// before the handler is installed, so that no report of this run is taken for one.
void removeUnfinishedReports(const std::string& folder) {
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    std::string name = it->path().filename().string();
    // Only "<valid report name>.tmp" is removed; other files in the folder are left alone.
    if (name.size() > 4 && name.ends_with(".tmp") && crashReportFileNameIsValid(name.substr(0, name.size() - 4)))
      removeReport(it->path());
  }
}

}  // namespace

std::optional<CrashReporterEndpoint> crashReporterEndpointFromDsn(const std::string& dsn) {
  size_t schemeEnd = dsn.find("://");
  if (schemeEnd == std::string::npos) return std::nullopt;
  std::string scheme = dsn.substr(0, schemeEnd);
  // Lower-casing lets "HTTPS" pass; the lower-case form is what goes into the url.
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  if (scheme != "http" && scheme != "https") return std::nullopt;
  std::string rest = dsn.substr(schemeEnd + 3);
  // A query or fragment would end up inside the built url, so either one rejects the DSN.
  if (!isPlainText(rest) || rest.find_first_of("?#") != std::string::npos) return std::nullopt;

  size_t pathStart = rest.find('/');
  if (pathStart == std::string::npos) return std::nullopt;
  std::string authority = rest.substr(0, pathStart);
  std::string path = rest.substr(pathStart);
  size_t at = authority.rfind('@');
  if (at == std::string::npos) return std::nullopt;
  std::string userInfo = authority.substr(0, at);
  std::string host = authority.substr(at + 1);
  if (host.empty() || host.find('@') != std::string::npos) return std::nullopt;
  std::string key = userInfo, secret;
  // A secret is optional, but once a colon is present it must be a token, just as the key must be.
  size_t colon = userInfo.find(':');
  if (colon != std::string::npos) {
    key = userInfo.substr(0, colon);
    secret = userInfo.substr(colon + 1);
    if (!isToken(secret)) return std::nullopt;
  }
  if (!isToken(key)) return std::nullopt;

  // path starts with '/', so lastSlash is always found; a path of "/7" gives an empty prefix, and
  // a trailing '/' gives an empty project, which is rejected.
  size_t lastSlash = path.rfind('/');
  std::string prefix = path.substr(0, lastSlash);
  std::string project = path.substr(lastSlash + 1);
  if (!isToken(project) || prefix.find("//") != std::string::npos) return std::nullopt;

  CrashReporterEndpoint endpoint;
  endpoint.url = scheme + "://" + host + prefix + "/api/" + project + "/envelope/";
  endpoint.authHeader = std::string("Sentry sentry_version=7, sentry_client=") + kCrashReporterSdkName + "/" +
                        kCrashReporterSdkVersion + ", sentry_key=" + key;
  if (!secret.empty()) endpoint.authHeader += ", sentry_secret=" + secret;
  return endpoint;
}

std::string crashReporterEnvelope(const std::string& eventId, const std::string& eventJson) {
  // There are three lines: the envelope header, the item header, whose length is eventJson's byte
  // count, and the event itself.
  std::string envelope = "{\"event_id\":\"" + eventId + "\",\"sent_at\":\"" + utcNow() + "\"}\n";
  envelope += "{\"type\":\"event\",\"content_type\":\"application/json\",\"length\":" +
              std::to_string(eventJson.size()) + "}\n";
  envelope += eventJson;
  envelope += "\n";
  return envelope;
}

void crashReporterSendPendingReports(const std::string& folder, const CrashReporterEndpoint& endpoint) {
  std::vector<fs::path> reports;
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    // The regular-file check skips a directory that happens to carry a valid-looking name.
    if (crashReportFileNameIsValid(it->path().filename().string()) && it->is_regular_file(error)) {
      reports.push_back(it->path());
    }
  }
  // Names begin with the crash time, so name order is age order.
  std::sort(reports.begin(), reports.end());
  // With 23 pending reports, the three oldest are removed and 20 are sent.
  while (reports.size() > kCrashReportsKept) {
    AppLog("[CrashReporter] Dropped crash report %s: more than %zu are pending.",
           reports.front().filename().c_str(), kCrashReportsKept);
    removeReport(reports.front());
    reports.erase(reports.begin());
  }

  for (const fs::path& path : reports) {
    std::string name = path.filename().string();
    auto eventJson = readReport(path);
    // Unreadable or malformed reports are deleted for good; network failures and non-2xx answers
    // keep the file for another try.
    auto eventId = eventJson ? eventIdOf(*eventJson) : std::nullopt;
    if (!eventId) {
      AppLog("[CrashReporter] Dropped crash report %s: it is not a readable event.", name.c_str());
      removeReport(path);
      continue;
    }
    PostResult result = post(endpoint, crashReporterEnvelope(*eventId, *eventJson));
    if (result.code != CURLE_OK) {
      AppLog("[CrashReporter] Crash report %s not sent (%s); kept for the next start.", eventId->c_str(),
             curl_easy_strerror(result.code));
    } else if (result.status < 200 || result.status > 299) {
      AppLog("[CrashReporter] Crash report %s not sent (HTTP %ld); kept for the next start.", eventId->c_str(),
             result.status);
    } else {
      AppLog("[CrashReporter] Sent crash report %s", eventId->c_str());
      removeReport(path);
    }
  }
}

std::string crashReporterPendingFolder() {
  return (fs::path(g_get_home_dir()) / "Library/Logs/InkoraPrint/crash-reports").string();
}

void crashReporterStart(const CrashReporterConfigure& configureOptions) {
  crashReporterStartInFolder(configureOptions, crashReporterPendingFolder());
}

void crashReporterStartInFolder(const CrashReporterConfigure& configureOptions, const std::string& folder) {
  CrashReporterOptions options;
  // The block runs on every call, even after start, before gStarted is checked.
  if (configureOptions) configureOptions(options);
  if (gStarted) return;
  gStarted = true;
  if (options.dsn.empty()) return;
  auto endpoint = crashReporterEndpointFromDsn(options.dsn);
  if (!endpoint) {
    // Queued, so that the launch's own reporter line stays the first of the run.
    platform::mainQueueAsync([] { AppLog("[CrashReporter] The DSN is not usable; crash reporting stays off."); });
    return;
  }
  std::error_code error;
  core::makeOwnerOnlyFolder(folder);
  // The folder's existence, not makeOwnerOnlyFolder's result, decides whether reporting goes on.
  if (!fs::is_directory(folder, error)) {
    platform::mainQueueAsync([folder] { AppLog("[CrashReporter] Cannot create the crash report folder %s", folder.c_str()); });
    return;
  }
  removeUnfinishedReports(folder);
  // The event id is fixed now, so the handler needs no allocation at crash time.
  CrashSignalSetup setup{folder, newEventId(), options.release, options.environment};
  // The install result is ignored; pending reports are still sent when the handler was refused.
  crashSignalHandlerInstall(setup);

  // Done before any worker touches curl, and only once because gStarted stops a second run.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  {
    std::lock_guard lock(gSendMutex);
    // The count is raised before the job is queued, so a wait that starts right after this call
    // cannot see zero before the job has begun.
    ++gSendsRunning;
  }
  platform::globalQueueAsync([folder, endpoint = *endpoint] {
    crashReporterSendPendingReports(folder, endpoint);
    std::lock_guard lock(gSendMutex);
    --gSendsRunning;
    gSendDone.notify_all();
  });
}

bool crashReporterWaitForPendingSends(std::chrono::milliseconds timeout) {
  std::unique_lock lock(gSendMutex);
  // Returns true at once when nothing was queued, as with an empty DSN; otherwise it returns the
  // count check as it stands when the timeout runs out.
  return gSendDone.wait_for(lock, timeout, [] { return gSendsRunning == 0; });
}
