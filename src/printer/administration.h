// Who may manage the printing system: only its owner, through the local socket. Over TCP any
// local program may print, query jobs and queues, and cancel or finish its own jobs, when its
// request names this computer's loopback as its Host.
#pragma once

#include <pappl/pappl.h>

// The system's authentication callback. The framework asks it for TCP clients only (a client of
// the local socket is always authorized): it refuses every administrative operation, and every
// change to a job that the request's user does not own.
http_status_t administration_auth_cb(pappl_client_t* client, const char* group, gid_t groupid, void* data);

// Whether the client's current request may be served: one on the local socket, or one over TCP
// whose Host is localhost (in any letter case), 127.0.0.1 or [::1], with or without a port. Any
// other Host is what a web page sends once its DNS name has been rebound to 127.0.0.1.
bool request_names_loopback_host(pappl_client_t* client);

// Adds the local socket listener at PATH, reachable by the process's owner only (mode 0600).
// The framework makes its socket with mode 0777, so it is made in a private folder, narrowed
// there and then moved into place; no other user can connect in between. False when it could
// not be made or moved (the system then runs without it).
bool add_owner_socket_listener(pappl_system_t* system, const char* path);

// Whether URI is what a queue may write through: the file device, into one of the two queue
// folders, as PDF files ("file://FOLDER?ext=pdf").
bool is_queue_device_uri(const char* uri);

// Why the client's Create-Printer request is refused, or none: its device URI must be one that
// is_queue_device_uri takes.
const char* refused_queue_device(pappl_client_t* client);

// Deletes the queues (made by Create-Printer in an earlier run, loaded from the state file) whose
// device URI is not one that is_queue_device_uri takes, with a log line each.
void delete_queues_writing_elsewhere(pappl_system_t* system);
