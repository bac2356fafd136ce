// Raw socket printing on the loopback addresses only (port 9099 plus the queue number).
#pragma once

#include <pappl/pappl.h>

// Starts listeners on 127.0.0.1 and ::1 for every queue of the system. What a connection sends
// becomes a job like the framework's own raw socket jobs: owner "guest", "application/pdf",
// name "Untitled".
void start_loopback_raw_sockets(pappl_system_t* system);

// Stops the listeners and waits (bounded) for connections in progress to end.
void stop_loopback_raw_sockets(void);
