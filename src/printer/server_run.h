// The server run: completes, records and runs the printing system, then deletes it.
#pragma once

#include <pappl/pappl.h>

#include <pthread.h>

#include <chrono>

int run_printer_server(const char* base_name, const char* version, const char* footer_html, int num_drivers,
                       pappl_pr_driver_t* drivers, pappl_pr_autoadd_cb_t autoadd_cb,
                       pappl_pr_driver_cb_t driver_cb, int num_options, cups_option_t* options,
                       pappl_ml_system_cb_t system_cb, void* data);

// The system the server run is running, or none, and whether it was asked to stop; guarded by
// running_system_lock.
extern pthread_mutex_t running_system_lock;
extern pappl_system_t* running_system;
extern bool running_system_asked_to_stop;

// Has the running system's stop finished on a thread of the server run's (raw socket connections
// and jobs waiting for a document end). Called with running_system_lock held.
void stop_running_system_soon();

// Waits until no server run is in progress, at most `timeout`; false when one still is.
bool wait_for_server_runs(std::chrono::milliseconds timeout);

// Makes HOME/Library/Application Support, which a fresh home folder here lacks; failures are left
// to whoever then uses it.
void create_application_support_folder(const char* home);

// The state file path for the environment given (each argument may be null).
void server_state_path(char* buffer, size_t bufsize, const char* base_name, const char* home,
                       const char* snap_common, const char* xdg_config_home);
