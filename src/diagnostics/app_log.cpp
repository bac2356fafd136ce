#include "diagnostics/app_log.h"

#include "core/paths.h"
#include "core/utf8.h"
#include "core/write_all.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cstdarg>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <locale.h>

platform::SerialQueue* AppLogQueue = nullptr;
std::string AppLogPath;
FILE* AppLogFile = nullptr;

namespace {

void appendEscaped(std::string& out, unsigned char byte) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  if (byte == '\n') out += "\\n";
  else if (byte == '\r') out += "\\r";
  else if (byte == '\t') out += "\\t";
  else out += {'\\', 'x', kHex[byte >> 4], kHex[byte & 0xF]};
}

// The message as one line of at most kAppLogMessageLimitBytes (and the note of
// its cut). RAW is the formatted message, or its first bytes when WHOLE is longer.
std::string oneBoundedLine(std::string_view raw, std::size_t whole) {
  std::string out;
  out.reserve(std::min(raw.size() + 16, kAppLogMessageLimitBytes + 64));
  bool cut = raw.size() < whole;
  std::string piece;
  for (std::size_t at = 0; at < raw.size();) {
    piece.clear();
    const std::size_t length = core::utf8SequenceLength(raw, at);
    const auto lead = static_cast<unsigned char>(raw[at]);
    if (length == 0) {
      // The end of a message that vsnprintf cut may split a sequence: it goes with the cut.
      if (raw.size() < whole && raw.size() - at < 4) break;
      appendEscaped(piece, lead);
      at += 1;
    } else {
      const std::string_view sequence = raw.substr(at, length);
      const bool c1 = length == 2 && lead == 0xC2 && static_cast<unsigned char>(raw[at + 1]) < 0xA0;
      const bool lineSeparator = sequence == "\xE2\x80\xA8" || sequence == "\xE2\x80\xA9";
      if (length == 1 && (lead < 0x20 || lead == 0x7F)) {
        appendEscaped(piece, lead);
      } else if (c1 || lineSeparator) {
        // Next line, line and paragraph separators end lines for some readers too.
        char code[8];
        std::snprintf(code, sizeof code, "\\u%04X", c1 ? static_cast<unsigned>(static_cast<unsigned char>(raw[at + 1]))
                                                        : (sequence.back() == '\xA8' ? 0x2028u : 0x2029u));
        piece = code;
      } else {
        piece.assign(sequence);
      }
      at += length;
    }
    if (out.size() + piece.size() > kAppLogMessageLimitBytes) {
      cut = true;
      break;
    }
    out += piece;
  }
  if (cut) out += "... [cut: " + std::to_string(whole) + " bytes in all]";
  return out;
}

// Formats with the C locale whatever the process locale is (GTK sets the
// user's), never more than the bound: the rest is only counted.
std::string formatMessage(const char* format, va_list args) {
  static locale_t cLocale = newlocale(LC_ALL_MASK, "C", nullptr);
  locale_t previous = uselocale(cLocale);
  std::string raw(kAppLogMessageLimitBytes + 1, '\0');
  int length = vsnprintf(raw.data(), raw.size(), format, args);
  uselocale(previous);
  if (length < 0) return {};
  const auto whole = static_cast<std::size_t>(length);
  raw.resize(std::min(whole, kAppLogMessageLimitBytes));
  return oneBoundedLine(raw, whole);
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
  // A pipe takes writes longer than PIPE_BUF in pieces, which another thread's line could split.
  static std::mutex writing;
  std::lock_guard<std::mutex> lock(writing);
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
  time_t now = time(nullptr);
  struct tm local;
  char stamp[32] = "";
  if (localtime_r(&now, &local)) strftime(stamp, sizeof stamp, "%H:%M:%S", &local);
  const std::string line = "[" + std::string(stamp) + "] " + message + "\n";
  if (!AppLogPath.empty()) {
    // Checked with the line: the file never grows past the limit by it.
    const long position = ftell(AppLogFile);
    if (position >= kAppLogRotateBytes ||
        (position > 0 && static_cast<unsigned long>(position) + line.size() > kAppLogRotateBytes)) {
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
  fwrite(line.data(), 1, line.size(), AppLogFile);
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
