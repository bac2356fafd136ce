#include "diagnostics/app_log.h"

#include "core/paths.h"
#include "core/write_all.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdarg>
#include <ctime>
#include <filesystem>
#include <locale.h>

platform::SerialQueue* AppLogQueue = nullptr;
std::string AppLogPath;
FILE* AppLogFile = nullptr;

namespace {

// Formats with the C locale whatever the process locale is (GTK sets the user's).
std::string formatMessage(const char* format, va_list args) {
  static locale_t cLocale = newlocale(LC_ALL_MASK, "C", nullptr);
  locale_t previous = uselocale(cLocale);
  va_list copy;
  va_copy(copy, args);
  char small[512];
  int length = vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  std::string message;
  if (length >= 0 && static_cast<size_t>(length) < sizeof small) {
    message.assign(small, static_cast<size_t>(length));
  } else if (length >= 0) {
    message.resize(static_cast<size_t>(length) + 1);
    vsnprintf(message.data(), message.size(), format, args);
    message.resize(static_cast<size_t>(length));
  }
  uselocale(previous);
  return message;
}

// One write per message, so lines of different threads never interleave.
void writeSystemLog(const std::string& message) {
  struct timeval now;
  gettimeofday(&now, nullptr);
  struct tm local;
  localtime_r(&now.tv_sec, &local);
  char stamp[40];
  size_t n = strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  snprintf(stamp + n, sizeof stamp - n, ".%03d", static_cast<int>(now.tv_usec / 1000));
  std::string line = std::string(stamp) + " " + program_invocation_short_name + "[" + std::to_string(getpid()) +
                     "] " + message + "\n";
  core::writeAll(STDERR_FILENO, line.data(), line.size());
}

// The log holds the paths and names of the user's documents: a file the
// application creates is for the user alone, and so is the folder.
FILE* openForAppending(const std::string& path) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  FILE* file = fdopen(fd, "a");  // adds O_APPEND and starts at the end
  if (!file) close(fd);
  return file;
}

}  // namespace

void AppLog(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string message = formatMessage(format, args);
  va_end(args);
  writeSystemLog(message);
  if (AppLogQueue) AppLogQueue->async([message = std::move(message)] { AppLogFileSink(message); });
}

void AppLogFileSink(const std::string& message) {
  if (!AppLogFile) return;
  if (!AppLogPath.empty()) {
    long position = ftell(AppLogFile);
    if (position >= kAppLogRotateBytes) {
      fclose(AppLogFile);
      AppLogFile = nullptr;
      std::string rotated = AppLogPath + ".1";
      std::error_code ignored;
      std::filesystem::remove(rotated, ignored);
      std::filesystem::rename(AppLogPath, rotated, ignored);
      AppLogFile = openForAppending(AppLogPath);
    }
  }
  if (!AppLogFile) return;
  time_t now = time(nullptr);
  struct tm local;
  char stamp[32] = "";
  if (localtime_r(&now, &local)) strftime(stamp, sizeof stamp, "%H:%M:%S", &local);
  fprintf(AppLogFile, "[%s] %s\n", stamp, message.c_str());
  fflush(AppLogFile);
}

void appLogOpenInFolder(const std::string& folder) {
  AppLogQueue = new platform::SerialQueue("com.mervane.inkoraprint.log");
  core::makeOwnerOnlyFolder(folder);
  AppLogPath = (std::filesystem::path(folder) / "inkora-print.log").string();
  AppLogFile = openForAppending(AppLogPath);
  if (!AppLogFile) return;
  time_t now = time(nullptr);
  struct tm local;
  char stamp[32] = "";
  if (localtime_r(&now, &local)) strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  fprintf(AppLogFile, "\n--- Inkora Tavrin started %s ---\n", stamp);
  fflush(AppLogFile);
}

void appLogOpenAtLaunch() {
  appLogOpenInFolder((std::filesystem::path(g_get_home_dir()) / "Library/Logs/InkoraPrint").string());
}
