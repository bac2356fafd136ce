// Raw socket printing on the loopback addresses only (port 9099 plus the queue number).
#pragma once

#include <pappl/pappl.h>

// Starts listeners on 127.0.0.1 and ::1 for every queue of the system. What a connection sends
// becomes a job like the framework's own raw socket jobs: owner "guest", "application/pdf",
// name "Untitled".
void start_loopback_raw_sockets(pappl_system_t* system);

// Called before the framework deletes a queue, with none of its locks held: the queue's listeners
// stop (its port refuses connections), a connection still in progress makes no job, and a job
// being made from one is made first. Returns once nothing here uses the queue.
void loopback_raw_sockets_queue_deleted(pappl_printer_t* printer);

// Stops the listeners and waits (bounded) for connections in progress to end.
void stop_loopback_raw_sockets(void);
