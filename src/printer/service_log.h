// The printing system's log: standard error or the file INKORA_LOG_FILE names. A log on standard
// error is never rotated; a log file is moved to "NAME.O" once it reaches kMaxLogSize, and a log
// that cannot be reopened goes on where it was. Descriptors 0 to 2 always stay open.
#pragma once

#include <pappl/pappl.h>

#include <sys/types.h>

constexpr off_t kMaxLogSize = 1024 * 1024;

// What the framework is given as its log file: INKORA_LOG_FILE, else "-" (standard error).
const char* service_log_file();

// Opens /dev/null on each of descriptors 0 to 2 that is not open, so that no file the service
// opens (a job's, a document's) can ever be one of them.
void keep_standard_descriptors_open();

// The framework's log open: the first of a system (in papplSystemCreate) turns the framework's
// own rotation off and lets `framework_open` open the log; later ones (SIGHUP) reopen the file
// in place of the descriptor the framework writes to.
void open_service_log(pappl_system_t* system, void (*framework_open)(pappl_system_t*));

// Moves a log file that reached kMaxLogSize aside and goes on in a new one; called about once
// a second while the system runs.
void rotate_service_log(pappl_system_t* system);
