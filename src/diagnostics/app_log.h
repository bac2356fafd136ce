// The application log: every message goes at once to the system log (standard
// error) and, through AppLogQueue, into inkora-print.log as "[HH:MM:SS] message".
// A message is always one line of bounded length, whatever text from outside it
// carries: control characters are escaped (a line feed as \n, others as \xHH or
// \uHHHH), bytes that are not UTF-8 as \xHH, and a message longer than
// kAppLogMessageLimitBytes is cut there, with its whole length noted.
#pragma once

#include "platform/dispatch.h"

#include <cstdio>
#include <string>

// Set once at launch by appLogOpenAtLaunch; afterwards only AppLogFileSink,
// running on AppLogQueue, touches AppLogFile.
extern platform::SerialQueue* AppLogQueue;
extern std::string AppLogPath;
extern FILE* AppLogFile;

// The file is moved aside before a line that would carry it past this size.
inline constexpr long kAppLogRotateBytes = 3145728;
inline constexpr std::size_t kAppLogMessageLimitBytes = 8192;

// The format is a fixed text of the program (checked by the compiler): outside
// text only ever enters as an argument. "%s" stands for a text argument.
void AppLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The file work of one message; only AppLogQueue runs it.
void AppLogFileSink(const std::string& message);

// The first launch steps: creates AppLogQueue, the folder Library/Logs/InkoraPrint
// under the home folder, opens inkora-print.log for appending and writes the
// start banner straight to it. A file that cannot be opened leaves AppLogFile
// null for the whole run.
void appLogOpenAtLaunch();

// The same for a log folder of the caller's choice (tests).
void appLogOpenInFolder(const std::string& folder);
