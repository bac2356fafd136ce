// Who uses a queue now. The framework frees a deleted queue, and its jobs with it, at once, under
// whatever still holds them: a request being answered, a job thread, a raw socket job being made.
// So a queue is deleted only while it has no user and no job that has not ended, and once its
// deletion is granted it takes no new user.
//
// This file's lock is taken inside framework locks (a job is freed under the queue's and the
// system's), so nothing here takes a framework lock while holding it.
#pragma once

#include <pappl/pappl.h>

// Counts a user of a queue known to exist; false, counting nothing, when the queue is going.
bool enter_queue(pappl_printer_t* printer);
void leave_queue(pappl_printer_t* printer);

enum class queue_lookup { none, entered, going };
// Looks the queue up (a framework lookup, which may find a queue being deleted) and counts a user
// of it; the queue stays until leave_queue.
queue_lookup enter_found_queue(pappl_printer_t* (*find)(void* data), void* data, pappl_printer_t** found);

enum class deletion_claim { granted, has_jobs, in_use };
// For a caller that has entered the queue: grants the deletion when the queue has no job that has
// not ended and no other user, and drops the caller's use; the queue then takes no new user until
// release_deletion_claim or forget_queue. Refused, the caller is still a user.
deletion_claim claim_queue_for_deletion(pappl_printer_t* printer);
// The deletion did not happen: the queue takes users again.
void release_deletion_claim(pappl_printer_t* printer);
// The queue is freed; returns once no lookup can still hand it out.
void forget_queue(pappl_printer_t* printer);

// Jobs the framework has made and not yet freed.
void job_made(pappl_job_t* job);
void job_freed(pappl_job_t* job);
// Counts a user of the job's queue when the job still exists and its queue is not going (the job
// then stays too, since its queue does); the queue, or null.
pappl_printer_t* enter_queue_of_job(pappl_job_t* job);
