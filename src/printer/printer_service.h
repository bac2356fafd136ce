// The printer service: the printing system with its two PDF queues.
#pragma once

#include <pappl/pappl.h>

// Runs the printing system in the foreground until it is asked to stop; 1 when it cannot be created.
int printer_service_main(void);

// Asks the running printing system to stop and returns without waiting; nothing when none runs
// (false then). From then on it takes no new job, documents still arriving are cut off and held
// jobs waiting for a document are canceled; jobs whose documents have arrived print first (for at
// most 60 s), and then it ends every client connection.
bool printer_service_shutdown(void);

// Waits until no printing system runs or starts in this process, at most timeout_ms; false when
// one still does.
bool printer_service_wait_ended(int timeout_ms);

// Makes the run loop of the printing system pass now (it may idle in poll for seconds).
void wake_printer_service(void);

// The framework's system callback: makes the system, its listeners and both queues.
pappl_system_t* printer_system_cb(int num_options, cups_option_t* options, void* data);

// Creates one queue folder below base and the queue that writes into it; failures are logged.
void add_output_queue(pappl_system_t* system, const char* name, const char* base, const char* folder);
