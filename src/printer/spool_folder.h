// This run's spool folder, where documents wait until they print: the framework's IPP documents
// and job records, and the raw socket connections. It is the user's alone: made fresh (0700) for
// each run in a folder that only the user can write, "PARENT/.inkora-spool-<pid>-XXXXXX", and
// made again the same way when it vanishes while the service runs.
#pragma once

#include <pappl/pappl.h>
#include <sys/types.h>

#include <string>

// The user's runtime folder (XDG_RUNTIME_DIR) when it is an absolute path to a folder of the
// user's that nobody else may enter; "" otherwise.
std::string runtime_spool_parent();

// Whether `path` is a folder of the user's (not a link) that nobody else may write into.
bool is_owners_folder(const char* path);

// Makes and records this process's spool folder inside `parent`; false with errno set.
bool make_spool_folder(const char* parent);

// The recorded spool folder, "" before one is made.
const char* spool_folder_path();

// Whether `path` names the recorded spool folder.
bool is_spool_folder(const char* path);

// The recorded spool folder, made again (0700, logged to `system` when given) when it has
// vanished; false with errno set when what is there is not a folder of the user's alone.
bool ensure_spool_folder(pappl_system_t* system);

// Removes the recorded spool folder while it is still empty (a run that does not start).
void remove_spool_folder();

// The process number in a spool folder's name, or 0 when the name is not of that form.
pid_t spool_folder_pid(const char* name);
