// Mends of PAPPL 1.3.x defects, made by taking over framework functions (see
// framework_mends.cpp). Every executable that runs the printing system links that file's object.
#pragma once

#include <pappl/pappl.h>

#include <chrono>

// Logs one error line when a mend is not in effect (a framework function not found, or ours not
// the one the framework calls); the system then runs with the framework's own behaviour there.
void check_framework_mends(pappl_system_t* system);

// Writes the system's state into `path` whole (a new file moved into place); false when it
// could not, with the reason logged.
bool save_system_state(pappl_system_t* system, const char* path);

// The end of a run. Before a run, jobs are taken. Once stopping, no new job is taken (a request
// that would make one is refused), every client connection reads no more (a document still
// arriving is cut off and its job aborted; answers still go out), and
// cancel_jobs_without_document cancels the held jobs (a Create-Job waiting) whose documents can
// no longer come. Jobs whose documents have arrived still print.
void start_taking_jobs();
void stop_taking_jobs();
void cancel_jobs_without_document(pappl_system_t* system);

// After the run: ends every client connection still open and waits, at most `timeout`, until no
// client or job thread is inside the framework; false when some still are.
bool end_framework_threads(std::chrono::milliseconds timeout);

// Logs the accept failures counted in the last second (one line with their count).
void report_accept_failures(pappl_system_t* system);

// Bounds the history of each queue not seen before: from then on, at the end of each of its jobs,
// its oldest ended jobs beyond the limit (100 a queue) are dropped from memory and so from the
// state file. Called before the system runs and about once a second while it runs.
void bound_job_history(pappl_system_t* system);
