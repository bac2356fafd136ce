// Jobs across a crash. Each document the service has taken (an answered Print-Job or
// Send-Document, a whole raw socket PDF) carries a note beside it in the spool folder until its
// job ends. At the next start, a dead run's notes are printed again, or listed as aborted when
// their document is gone or not whole; nothing taken disappears without a word.
#pragma once

#include <pappl/pappl.h>

// Notes the spooled DOCUMENT of JOB (none: not made yet) of QUEUE; a document that is gone
// already is not noted.
void note_accepted_document(pappl_job_t* job, const char* document, const char* queue, const char* user,
                            const char* job_name);

// Drops the note of DOCUMENT, which is no job's.
void drop_document_note(const char* document);

// Drops the note of JOB's document once the document is gone (the job ended or was canceled).
void forget_job_document(pappl_job_t* job);

// The job that this thread prints, from its start to its end; its document is removed when the
// job ends, before the printed file takes its final name, where forget_printed_document drops
// its note.
void begin_printing(pappl_job_t* job);
void forget_printed_document();
void end_printing();

// Takes the noted documents out of a dead run's spool FOLDER before it is removed.
void take_accepted_jobs(pappl_system_t* system, const char* folder);

// Prints again, or lists as aborted, what take_accepted_jobs found; once the system runs.
void resubmit_accepted_jobs(pappl_system_t* system);

// Lists a job of PRINTER that ended without a document as aborted with MESSAGE (framework_mends.cpp).
bool list_aborted_job(pappl_printer_t* printer, const char* user, const char* job_name, const char* message);
