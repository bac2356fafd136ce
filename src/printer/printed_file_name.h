// The name of a job's printed file, built when its output device is first opened.
#pragma once

#include <pappl/pappl.h>

#include <cstddef>
#include <ctime>

// "%.100s_%d_%04d%02d%02d_%02d%02d%02d" from the job's name ("untitled" when none or empty; cut
// at 100 bytes without splitting a UTF-8 character), its number and the local time; "%.100s_%d"
// when local_time is null.
void format_printed_file_name(char* buffer, size_t bufsize, const char* job_name, int job_id,
                              const struct tm* local_time);

// Records the job whose start is about to open its device (the system's event callback; it runs on
// the job's own thread right before the open).
void printed_file_event_cb(pappl_system_t* system, pappl_printer_t* printer, pappl_job_t* job,
                           pappl_event_t event, void* data);

// The printed file name for an open of the device on this thread under `name`; false when no job
// start on this thread matches it. The time is taken at the job's first open attempt and kept.
bool printed_file_name_for_open(const char* name, char* buffer, size_t bufsize);

// The system of the job start running on this thread, or none.
pappl_system_t* job_start_system(void);

// The job of the job start running on this thread, or none.
pappl_job_t* job_start_job(void);
