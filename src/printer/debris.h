// What a service that was killed leaves behind, removed at start before the first job.
#pragma once

#include <pappl/pappl.h>

// Removes the unfinished print files (".pdf.tmp") in a queue folder: nothing can finish them.
void remove_unfinished_print_files(pappl_system_t* system, const char* folder);

// Removes the spool folders in `parent` that belong to this user and to a process that no
// longer runs (never this run's own).
void remove_stale_spool_folders(pappl_system_t* system, const char* parent);
