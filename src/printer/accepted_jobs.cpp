/*
 * Keeps a note file beside each spooled document so that a job accepted before a crash is printed
 * or reported at the next start. The note holds the document's size, queue, user and job name,
 * each ended by a NUL byte. A map under a mutex ties each job to its document path, and the note
 * is unlinked once that document no longer exists. At start, take_accepted_jobs reads a dead run's
 * notes, checks that each document is a whole PDF of the noted size and moves it into this run's
 * spool folder. It must run before that folder is removed, and resubmit_accepted_jobs later
 * creates the jobs again or lists them as aborted.
 */
#include "printer/accepted_jobs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/unique_fd.h"
#include "core/write_all.h"
#include "printer/spool_folder.h"

namespace {

constexpr const char* kNoteSuffix = ".accepted";
constexpr std::string_view kPdfStart = "%PDF-";

// For example, "/spool/d1" becomes "/spool/d1.accepted"; the note's name is always derived from
// the document path, never stored.
std::string note_path(const char* document) { return std::string(document) + kNoteSuffix; }

struct taken_job {
  std::string queue, user, name;
  std::string document;  // in this run's spool folder; empty when there is none to print
  std::string why;       // why not, for the log and the job's message
};

// The document of each noted job, until its note is dropped. papplJobGetFilename's answer may be
// freed at once by another thread (a cancel, the job's end), so the path is kept here.
struct job_key {
  const pappl_job_t* job;
  int id;
  // Orders by pointer, then by id, so a job struct reused at the same address with a new id is a
  // separate key and cannot match a stale entry.
  bool operator<(const job_key& o) const { return job != o.job ? job < o.job : id < o.id; }
};
std::mutex documents_mutex;
std::map<job_key, std::string> documents;

// Set by begin_printing and cleared by end_printing on the same thread; with no job set,
// forget_job_document returns at once.
thread_local pappl_job_t* printing_job = nullptr;

// Job names are kept by the framework as given, for the life of the job.
const char* kept_name(const std::string& name) {
  // Never freed, and deque push_back keeps earlier elements in place, so every returned c_str
  // stays valid for the process's life.
  static auto* names = new std::deque<std::string>;
  static std::mutex mutex;
  std::lock_guard<std::mutex> lock(mutex);
  names->push_back(name);
  return names->back().c_str();
}

std::mutex taken_mutex;
std::vector<taken_job> taken;

// The note's fields: size, queue, user, job name, each ended by a NUL byte.
std::vector<std::string> read_note(int dir_fd, const char* name) {
  std::vector<std::string> fields;
  // O_NOFOLLOW keeps a symlink in the note's place from being read.
  const core::UniqueFd fd(openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return fields;
  std::string text;
  char buffer[4096];
  ssize_t n;
  while (text.size() < 65536 && (n = read(fd.get(), buffer, sizeof(buffer))) > 0) text.append(buffer, n);
  // Text after the last NUL is dropped: "12\0q\0u\0n" yields three fields and is skipped by the
  // caller's four-field check.
  for (size_t at = 0, end; (end = text.find('\0', at)) != std::string::npos; at = end + 1)
    fields.push_back(text.substr(at, end - at));
  return fields;
}

// Whether the document in DIR_FD is a whole PDF of SIZE bytes; WHY says how not.
bool is_whole(int dir_fd, const char* name, long long size, std::string* why) {
  const core::UniqueFd fd(openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat info;
  if (!fd || fstat(fd.get(), &info) || !S_ISREG(info.st_mode)) {
    *why = "its document is gone";
    return false;
  }
  char head[5] = {};
  const bool pdf = pread(fd.get(), head, sizeof(head), 0) == static_cast<ssize_t>(sizeof(head)) &&
                   std::string_view(head, sizeof(head)) == kPdfStart;
  // For example, a note of 1000 bytes and a 600-byte file gives "(600 of 1000 bytes)"; a file of
  // the right size without the "%PDF-" header fails too.
  if (info.st_size != size || !pdf) {
    *why = "its document is not whole (" + std::to_string(info.st_size) + " of " + std::to_string(size) + " bytes)";
    return false;
  }
  return true;
}

pappl_printer_t* queue_named(pappl_system_t* system, const std::string& name) {
  struct search {
    const std::string* name;
    pappl_printer_t* found;
  } s{&name, nullptr};
  // The lambda captures nothing, so it converts to the plain callback pointer; only the first
  // printer with the name is kept.
  papplSystemIteratePrinters(
      system,
      [](pappl_printer_t* printer, void* data) {
        auto* wanted = static_cast<search*>(data);
        if (!wanted->found && *wanted->name == papplPrinterGetName(printer)) wanted->found = printer;
      },
      &s);
  return s.found;
}

}  // namespace

void note_accepted_document(pappl_job_t* job, const char* document, const char* queue, const char* user,
                            const char* job_name) {
  // A null or empty path is neither noted nor dropped.
  if (!document || !*document) return;
  struct stat info;
  if (stat(document, &info)) {
    // Printed and removed already: a note made before the job was must not outlive it.
    if (job) drop_document_note(document);
    return;
  }
  // For example, size 2048, queue "q", user "u" and a null name give "2048\0q\0u\0\0", four
  // NUL-ended fields.
  std::string text = std::to_string(static_cast<long long>(info.st_size));
  for (const char* field : {queue, user, job_name}) {
    text += '\0';
    text += field ? field : "";
  }
  text += '\0';
  const std::string path = note_path(document);
  {
    // O_TRUNC replaces any earlier note for the same document, such as the job-less one written
    // before the job existed.
    const core::UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd) (void)core::writeAll(fd.get(), text.data(), text.size());
  }
  // A call without a job only writes the note; the map is left unchanged.
  if (!job) return;
  {
    std::lock_guard<std::mutex> lock(documents_mutex);
    documents[job_key{job, papplJobGetID(job)}] = document;
  }
  // The job may have ended while the note was written.
  forget_job_document(job);
}

void drop_document_note(const char* document) {
  if (document && *document) unlink(note_path(document).c_str());
}

void forget_job_document(pappl_job_t* job) {
  if (!job) return;
  std::lock_guard<std::mutex> lock(documents_mutex);
  const auto found = documents.find(job_key{job, papplJobGetID(job)});
  if (found == documents.end()) return;
  struct stat info;
  // The note stays while the document still exists, or while lstat fails for any reason other than
  // ENOENT.
  if (lstat(found->second.c_str(), &info) == 0 || errno != ENOENT) return;
  unlink(note_path(found->second.c_str()).c_str());
  documents.erase(found);
}

void begin_printing(pappl_job_t* job) { printing_job = job; }

void forget_printed_document() { forget_job_document(printing_job); }

void end_printing() {
  forget_job_document(printing_job);
  printing_job = nullptr;
}

void take_accepted_jobs(pappl_system_t* system, const char* folder) {
  const core::UniqueFd dir_fd(open(folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  // closedir closes the descriptor given to fdopendir, so a duplicate is listed and dir_fd stays
  // open for the openat calls below.
  const int listed_fd = dir_fd ? dup(dir_fd.get()) : -1;
  DIR* dir = listed_fd >= 0 ? fdopendir(listed_fd) : nullptr;
  if (!dir) {
    if (listed_fd >= 0) close(listed_fd);
    return;
  }
  const size_t suffix = strlen(kNoteSuffix);
  while (dirent* entry = readdir(dir)) {
    const std::string note = entry->d_name;
    if (note.size() <= suffix || note.compare(note.size() - suffix, suffix, kNoteSuffix)) continue;
    const std::vector<std::string> fields = read_note(dir_fd.get(), note.c_str());
    // A note with fewer than four fields gets no entry and no message.
    if (fields.size() < 4) continue;
    const std::string document = note.substr(0, note.size() - suffix);
    // document stays empty unless the move succeeds, which is how resubmit_accepted_jobs tells a
    // printable job from an aborted one.
    taken_job job{fields[1], fields[2], fields[3], "", ""};
    if (is_whole(dir_fd.get(), document.c_str(), atoll(fields[0].c_str()), &job.why)) {
      // Moved into this run's spool folder, where the framework removes it with its new job.
      std::string moved = std::string(spool_folder_path()) + "/recovered-XXXXXX";
      // mkostemp reserves a unique name, and renameat then replaces that empty placeholder with
      // the document.
      const int fd = ensure_spool_folder(system) ? mkostemp(moved.data(), O_CLOEXEC) : -1;
      if (fd >= 0) close(fd);
      if (fd >= 0 && renameat(dir_fd.get(), document.c_str(), AT_FDCWD, moved.c_str()) == 0) {
        job.document = moved;
        // Noted again here, so that a stop before its job is made leaves it for the next start.
        note_accepted_document(nullptr, moved.c_str(), job.queue.c_str(), job.user.c_str(), job.name.c_str());
      } else {
        job.why = std::string("its document could not be moved: ") + strerror(errno);
        if (fd >= 0) unlink(moved.c_str());
      }
    }
    // Every note with four fields gives an entry, whether or not its document was moved.
    std::lock_guard<std::mutex> lock(taken_mutex);
    taken.push_back(std::move(job));
  }
  closedir(dir);
}

void resubmit_accepted_jobs(pappl_system_t* system) {
  std::vector<taken_job> jobs;
  {
    std::lock_guard<std::mutex> lock(taken_mutex);
    // Swapping under the lock empties taken, so each entry is handled by one call only.
    jobs.swap(taken);
  }
  for (const taken_job& job : jobs) {
    pappl_printer_t* printer = queue_named(system, job.queue);
    if (!printer) {
      papplLog(system, PAPPL_LOGLEVEL_ERROR,
               "Job \"%s\" of \"%s\", which an earlier run had accepted, is lost: its queue \"%s\" is gone.",
               job.name.c_str(), job.user.c_str(), job.queue.c_str());
      if (!job.document.empty()) unlink(job.document.c_str());
      continue;
    }
    if (!job.document.empty()) {
      // The job-less note is written before the job is created, so the document stays noted if the
      // process stops in between. Once the job exists, the second call ties the document to it in
      // the map.
      note_accepted_document(nullptr, job.document.c_str(), job.queue.c_str(), job.user.c_str(), job.name.c_str());
      if (pappl_job_t* made = papplJobCreateWithFile(printer, job.user.c_str(), "application/pdf",
                                                     kept_name(job.name), 0, nullptr, job.document.c_str())) {
        note_accepted_document(made, job.document.c_str(), job.queue.c_str(), job.user.c_str(), job.name.c_str());
        papplLogPrinter(printer, PAPPL_LOGLEVEL_WARN,
                        "Printing job \"%s\" of \"%s\", which an earlier run had accepted and not printed.",
                        job.name.c_str(), job.user.c_str());
        continue;
      }
      // When no job could be created, the document and its note are both removed, and the job is
      // listed as aborted below.
      unlink(job.document.c_str());
      drop_document_note(job.document.c_str());
    }
    // A moved document reaches here only when creating the job failed; otherwise the reason comes
    // from is_whole or from the failed move.
    const std::string why = job.document.empty() ? job.why : "it could not be made a job again";
    const std::string message = "Aborted: an earlier run had accepted this job and ended before printing it; " + why + ".";
    papplLogPrinter(printer, PAPPL_LOGLEVEL_ERROR,
                    "Job \"%s\" of \"%s\", which an earlier run had accepted, is aborted: %s.", job.name.c_str(),
                    job.user.c_str(), why.c_str());
    if (!list_aborted_job(printer, job.user.c_str(), kept_name(job.name), message.c_str()))
      papplLogPrinter(printer, PAPPL_LOGLEVEL_ERROR, "Unable to list job \"%s\" as aborted.", job.name.c_str());
  }
}
