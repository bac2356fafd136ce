// The printing system announces nothing over DNS-SD (see no_announcement.cpp).
#pragma once

#include <pappl/pappl.h>

// The system's create callback: a queue made now (at start, from the state file, by Create-Printer)
// keeps no DNS-SD name.
void unannounced_queue_cb(pappl_printer_t* printer, void* data);

// Once the state file is loaded, before the run: clears the DNS-SD names of the system and of every
// queue (the loader applies saved ones) and says so in the log.
void withdraw_announcements(pappl_system_t* system);
