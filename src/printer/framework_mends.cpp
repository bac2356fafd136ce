// Mends of PAPPL 1.3.x defects that lose or corrupt documents, publish formats the queues refuse,
// touch a freed queue, read malformed job templates, let others reach the spool folder, serve web
// pages of other sites, hang or write the log into documents, or keep a stopping system waiting
// for its clients and end it under them. No public API reaches them, so the definitions below take
// the place of framework functions (private ones, papplPrinterDelete, papplJobOpenFile,
// papplJobCancel, papplClientRespond, and the CUPS reads, accept and file open that the framework
// calls): 1.3.x exports them and calls them through its PLT/GOT, and a definition in the
// executable wins (the framework's own is reached through dlsym(RTLD_NEXT)).
// Locks: the framework takes the system's lock, then a queue's, then a job's (its events take the
// system's read lock last, under the others); none of the take-overs waits for the system's write
// lock while holding a queue's or a job's, and queue_users.h's lock is taken last of all.
// That only holds when this object is linked into the executable itself, and only for 1.3.x (the
// build refuses other versions); the prototypes of the private ones are written here by hand
// because no header ships them.
#include "printer/framework_mends.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <malloc.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "printer/accepted_jobs.h"
#include "printer/administration.h"
#include "printer/idle_limit.h"
#include "printer/printer_service.h"
#include "printer/queue_users.h"
#include "printer/raw_socket.h"
#include "printer/request_attribute_check.h"
#include "printer/service_log.h"
#include "printer/spool_folder.h"

// Taken over (PAPPL 1.3.1 job-private.h, client-private.h).
extern "C" void* _papplJobProcess(pappl_job_t* job);
extern "C" bool _papplJobValidateDocumentAttributes(pappl_client_t* client);
extern "C" void _papplJobCopyDocumentData(pappl_client_t* client, pappl_job_t* job);
extern "C" bool _papplClientProcessIPP(pappl_client_t* client);
extern "C" void _papplClientFlushDocumentData(pappl_client_t* client);
extern "C" pappl_job_t* _papplJobCreate(pappl_printer_t* printer, int job_id, const char* username, const char* format,
                                        const char* job_name, ipp_t* attrs);
extern "C" void _papplJobDelete(pappl_job_t* job);
extern "C" void _papplJobSubmitFile(pappl_job_t* job, const char* filename);
extern "C" pappl_client_t* _papplClientCreate(pappl_system_t* system, int sock);
extern "C" void* _papplClientRun(pappl_client_t* client);
extern "C" void _papplClientDelete(pappl_client_t* client);
// Taken over (PAPPL 1.3.1 log-private.h).
extern "C" void _papplLogOpen(pappl_system_t* system);
// Taken over (PAPPL 1.3.1 printer-private.h).
extern "C" void _papplPrinterCleanJobsNoLock(pappl_printer_t* printer);
extern "C" void _papplPrinterCopyAttributesNoLock(pappl_printer_t* printer, pappl_client_t* client, cups_array_t* ra,
                                                  const char* format);

namespace {

using process_fn = void* (*)(pappl_job_t*);
using validate_fn = bool (*)(pappl_client_t*);
using copy_fn = void (*)(pappl_client_t*, pappl_job_t*);
using copy_attributes_fn = void (*)(pappl_printer_t*, pappl_client_t*, cups_array_t*, const char*);
using delete_fn = void (*)(pappl_printer_t*);
using process_ipp_fn = bool (*)(pappl_client_t*);
using respond_fn = bool (*)(pappl_client_t*, http_status_t, const char*, const char*, time_t, size_t);
using read_fn = ssize_t (*)(http_t*, char*, size_t);
using gets_fn = char* (*)(char*, int, http_t*);
using create_job_fn = pappl_job_t* (*)(pappl_printer_t*, int, const char*, const char*, const char*, ipp_t*);
using delete_job_fn = void (*)(pappl_job_t*);
using open_file_fn = int (*)(pappl_job_t*, char*, size_t, const char*, const char*, const char*);
using flush_fn = void (*)(pappl_client_t*);
using submit_fn = void (*)(pappl_job_t*, const char*);
using cancel_fn = void (*)(pappl_job_t*);
// Called (printer-private.h, job-private.h); looked up so that a framework without them still
// loads and runs.
using check_jobs_fn = void (*)(pappl_printer_t*);
using set_state_fn = void (*)(pappl_job_t*, ipp_jstate_t);
using log_open_fn = void (*)(pappl_system_t*);
using client_create_fn = pappl_client_t* (*)(pappl_system_t*, int);
using client_run_fn = void* (*)(pappl_client_t*);
using client_delete_fn = void (*)(pappl_client_t*);
using accept_fn = http_t* (*)(int, int);          // libcups's own
using file_open_fn = cups_file_t* (*)(const char*, const char*);  // libcups's own
using clean_jobs_fn = void (*)(pappl_printer_t*);
using array_count_fn = int (*)(cups_array_t*);  // libcups's own
using remove_file_fn = void (*)(pappl_job_t*);

struct framework_functions {
  process_fn process = nullptr;
  validate_fn validate = nullptr;
  copy_fn copy = nullptr;
  copy_attributes_fn copy_attributes = nullptr;
  delete_fn delete_printer = nullptr;
  process_ipp_fn process_ipp = nullptr;
  respond_fn respond = nullptr;
  read_fn read = nullptr;  // libcups's own
  gets_fn gets = nullptr;  // libcups's own
  open_file_fn open_file = nullptr;
  cancel_fn cancel = nullptr;
  log_open_fn log_open = nullptr;
  client_create_fn client_create = nullptr;
  client_run_fn client_run = nullptr;
  client_delete_fn client_delete = nullptr;
  accept_fn accept = nullptr;
  file_open_fn file_open = nullptr;
  clean_jobs_fn clean_jobs = nullptr;
  array_count_fn array_count = nullptr;
  remove_file_fn remove_file = nullptr;
  flush_fn flush = nullptr;
  create_job_fn create_job = nullptr;
  delete_job_fn delete_job = nullptr;
  submit_fn submit = nullptr;
  check_jobs_fn check_jobs = nullptr;
  set_state_fn set_state = nullptr;
};

template <typename Fn>
Fn look_up(void* handle, const char* name) {
  return reinterpret_cast<Fn>(dlsym(handle, name));
}

const framework_functions& framework() {
  static const framework_functions fw = [] {
    framework_functions f;
    f.process = look_up<process_fn>(RTLD_NEXT, "_papplJobProcess");
    f.validate = look_up<validate_fn>(RTLD_NEXT, "_papplJobValidateDocumentAttributes");
    f.copy = look_up<copy_fn>(RTLD_NEXT, "_papplJobCopyDocumentData");
    f.copy_attributes = look_up<copy_attributes_fn>(RTLD_NEXT, "_papplPrinterCopyAttributesNoLock");
    f.delete_printer = look_up<delete_fn>(RTLD_NEXT, "papplPrinterDelete");
    f.process_ipp = look_up<process_ipp_fn>(RTLD_NEXT, "_papplClientProcessIPP");
    f.respond = look_up<respond_fn>(RTLD_NEXT, "papplClientRespond");
    f.read = look_up<read_fn>(RTLD_NEXT, "httpRead2");
    f.gets = look_up<gets_fn>(RTLD_NEXT, "httpGets");
    f.open_file = look_up<open_file_fn>(RTLD_NEXT, "papplJobOpenFile");
    f.flush = look_up<flush_fn>(RTLD_NEXT, "_papplClientFlushDocumentData");
    f.create_job = look_up<create_job_fn>(RTLD_NEXT, "_papplJobCreate");
    f.delete_job = look_up<delete_job_fn>(RTLD_NEXT, "_papplJobDelete");
    f.submit = look_up<submit_fn>(RTLD_NEXT, "_papplJobSubmitFile");
    f.cancel = look_up<cancel_fn>(RTLD_NEXT, "papplJobCancel");
    f.check_jobs = look_up<check_jobs_fn>(RTLD_DEFAULT, "_papplPrinterCheckJobs");
    f.set_state = look_up<set_state_fn>(RTLD_DEFAULT, "_papplJobSetState");
    f.log_open = look_up<log_open_fn>(RTLD_NEXT, "_papplLogOpen");
    f.client_create = look_up<client_create_fn>(RTLD_NEXT, "_papplClientCreate");
    f.client_run = look_up<client_run_fn>(RTLD_NEXT, "_papplClientRun");
    f.client_delete = look_up<client_delete_fn>(RTLD_NEXT, "_papplClientDelete");
    f.accept = look_up<accept_fn>(RTLD_NEXT, "httpAcceptConnection");
    f.file_open = look_up<file_open_fn>(RTLD_NEXT, "cupsFileOpen");
    f.clean_jobs = look_up<clean_jobs_fn>(RTLD_NEXT, "_papplPrinterCleanJobsNoLock");
    f.array_count = look_up<array_count_fn>(RTLD_NEXT, "cupsArrayCount");
    f.remove_file = look_up<remove_file_fn>(RTLD_DEFAULT, "_papplJobRemoveFile");
    return f;
  }();
  return fw;
}

// ---- Each job once, one job at a time per queue ----
// Defect: _papplPrinterCheckJobs starts a thread for the first pending job, which that thread only
// later marks processing; a check in between (another job arriving, a job ending) starts a second
// thread on the same job or on the next one. Two threads then print one job (the second finds its
// spool file gone and may crash) or write into the device the other opened.

struct queue_key {
  const pappl_printer_t* printer;
  int id;
  bool operator<(const queue_key& o) const { return std::pair(printer, id) < std::pair(o.printer, o.id); }
};
struct queue_run {
  bool turned_away = false;  // a job thread of the queue entered while this one ran
};

struct queue_runs {
  std::mutex mutex;
  std::map<queue_key, queue_run> running;  // one entry per queue with a job thread inside the framework
};

// Never destroyed: detached job threads may still end while the process exits.
queue_runs& running_queues() {
  static queue_runs* runs = new queue_runs;
  return *runs;
}

// Runs the job unless another thread of its queue runs one now (this job then stays pending, and
// that thread checks for jobs again once it has left the framework).
void run_job_of_queue(const framework_functions& fw, pappl_printer_t* printer, pappl_job_t* job) {
  const queue_key key{printer, papplPrinterGetID(printer)};
  queue_runs& runs = running_queues();
  bool pending;
  {
    std::lock_guard<std::mutex> lock(runs.mutex);
    auto [run, first] = runs.running.try_emplace(key);
    if (!first) {
      run->second.turned_away = true;
      return;
    }
    // Read under our lock, after the queue's previous thread released it: a job printed already
    // (or canceled while pending) is not pending any more.
    pending = papplJobGetState(job) == IPP_JSTATE_PENDING;
    if (!pending) runs.running.erase(run);
  }
  if (!pending) {
    // The check that started this thread stopped at this job; others may be waiting behind it.
    fw.check_jobs(printer);
    return;
  }

  // The document is removed when the job ends (its note then goes); a job sent back to pending
  // (the system stopping) keeps it, and its note.
  begin_printing(job);
  fw.process(job);
  end_printing();

  bool check_again;
  {
    std::lock_guard<std::mutex> lock(runs.mutex);
    auto run = runs.running.find(key);
    check_again = run->second.turned_away;
    runs.running.erase(run);
  }
  // The framework's own check at the end of the job ran while this thread was still inside, and
  // any thread it started was turned away.
  if (check_again) fw.check_jobs(printer);
}

// ---- Documents other than PDF are refused ----
// Defect: _papplJobValidateDocumentAttributes compares "document-format" with a supported list that
// the queue's own attributes never hold, so every format is accepted and then rastered into a
// ".pdf", streamed into the raster path or aborted into an empty file. A refusal is also undone by
// the Print-Job check when the client sends ipp-attribute-fidelity true, so the document copy
// that follows is stopped too.

// The client whose request this thread refused last; request handling runs on the client's thread.
thread_local pappl_client_t* refused_client = nullptr;

constexpr const char* kPdf = "application/pdf";
constexpr const char* kOctetStream = "application/octet-stream";

// Whether the request's document prints as a PDF; `shown` is the format to name in a refusal.
bool is_pdf_document(ipp_t* request, ipp_op_t op, const char** shown) {
  ipp_attribute_t* named = ippFindAttribute(request, "document-format", IPP_TAG_MIMETYPE);
  const char* format = named ? ippGetString(named, 0, nullptr) : nullptr;
  *shown = format ? format : "";
  bool detected_any = false;
  for (ipp_attribute_t* a = ippFindAttribute(request, "document-format-detected", IPP_TAG_MIMETYPE); a;
       a = ippFindNextAttribute(request, "document-format-detected", IPP_TAG_MIMETYPE)) {
    const char* detected = ippGetString(a, 0, nullptr);
    detected_any = true;
    if (!detected || strcmp(detected, kPdf)) {
      *shown = detected ? detected : "";
      return false;
    }
  }
  if (!format) return false;
  if (!strcmp(format, kPdf)) return true;
  if (strcmp(format, kOctetStream)) return false;
  // Octet-stream is typed from the document's first bytes; Validate-Job has none to look at.
  if (detected_any || op == IPP_OP_VALIDATE_JOB) return true;
  *shown = "unknown";
  return false;
}

// MIME types compare case-insensitively (RFC 2045), but the framework types an octet-stream document
// and picks a job's print path by exact compare, as is_pdf_document does: the two formats the queues
// take are spelt in lower case in the request before anything looks at it.
void spell_format_in_lower_case(ipp_t* request) {
  ipp_attribute_t* named = ippFindAttribute(request, "document-format", IPP_TAG_MIMETYPE);
  const char* format = named ? ippGetString(named, 0, nullptr) : nullptr;
  if (!format) return;
  // ippSetString frees the old string, so nothing reads `format` once it is replaced.
  for (const char* known : {kPdf, kOctetStream})
    if (!strcasecmp(format, known) && strcmp(format, known)) {
      ippSetString(request, &named, 0, known);
      return;
    }
}

// ---- Only the formats the queues take are published ----
// Defect: the framework lists "image/pwg-raster", "image/urf", JPEG and PNG among a PDF queue's
// formats and prefers "image/urf", all of which the queues refuse (above); clients that follow
// those lists (CUPS queues, IPP Everywhere clients) have their jobs refused.

struct published_format {
  const char* name;
  std::vector<const char*> values;
};

const published_format kPublishedFormats[] = {
    {"document-format-supported", {kOctetStream, kPdf}},
    {"document-format-preferred", {kPdf}},
    {"document-format-default", {kOctetStream}},
};

ipp_attribute_t* last_attribute(ipp_t* ipp) {
  ipp_attribute_t* last = nullptr;
  for (ipp_attribute_t* a = ippFirstAttribute(ipp); a; a = ippNextAttribute(ipp)) last = a;
  return last;
}

// The attributes added to the response after `before` (all of them when it is none).
std::vector<ipp_attribute_t*> attributes_after(ipp_t* response, ipp_attribute_t* before) {
  std::vector<ipp_attribute_t*> added;
  bool past = before == nullptr;
  for (ipp_attribute_t* a = ippFirstAttribute(response); a; a = ippNextAttribute(response)) {
    if (past) added.push_back(a);
    past = past || a == before;
  }
  return added;
}

// Replaces the format attributes among those added to the response after `before`. Only
// attributes the framework put there are replaced, so what the client asked for
// ("requested-attributes") still decides which appear.
void publish_pdf_formats(ipp_t* response, ipp_attribute_t* before) {
  std::vector<std::pair<ipp_attribute_t*, const published_format*>> found;
  for (ipp_attribute_t* a : attributes_after(response, before)) {
    const char* name = ippGetName(a);
    for (const published_format& f : kPublishedFormats)
      if (name && !strcmp(name, f.name)) found.emplace_back(a, &f);
  }
  // Appended at the end, which is still this queue's group: in a Get-Printers response the next
  // queue's separator comes after.
  for (auto [attribute, format] : found) {
    ippDeleteAttribute(response, attribute);
    ippAddStrings(response, IPP_TAG_PRINTER, IPP_CONST_TAG(IPP_TAG_MIMETYPE), format->name,
                  static_cast<int>(format->values.size()), nullptr, format->values.data());
  }
}

// The framework lists "printer-dns-sd-name" as an empty name for a queue that has none, which
// clients show as a queue with an empty name; a queue without one lists none.
void drop_empty_dns_sd_name(ipp_t* response, ipp_attribute_t* before) {
  for (ipp_attribute_t* a : attributes_after(response, before)) {
    const char* name = ippGetName(a);
    const char* value = ippGetString(a, 0, nullptr);
    if (name && !strcmp(name, "printer-dns-sd-name") && (!value || !*value)) {
      ippDeleteAttribute(response, a);
      return;
    }
  }
}

// ---- A cut-off document is no document ----
// Defect: the document copy reads until a read returns 0 and then submits what it has, but a
// client that closes its connection half-way also makes the read return 0, and libcups ends a
// chunked body at any chunk-size line it cannot parse ("zz" reads as the last chunk), takes any
// line after a chunk as its line end, and waits for a stalled body for ever. While this thread
// copies a document, its body is held to HTTP's framing and to the idle limit. A fault ends the
// read as if the body had ended, and the submission that follows aborts the job instead and
// removes its spool file (_papplJobSubmitFile); the answer then says so. The framework's own error
// path is not used: it holds the queue's write lock while it waits for the system's, so a state
// save or a Get-Printer-Attributes (system, then queue) deadlocks with it for good. A spool file
// that cannot take the document (a full disk) is handled the same way, with its real error. The
// connection of a cut-off body ends after the answer: what follows it cannot be read as a request.

constexpr const char* kCutOffMessage = "Document cut off: its data ended before the declared end.";

// Where a chunked body is: the next line libcups reads from it is one of these.
enum class chunk_line { size, data_end, last };

struct document_copy {
  http_t* http = nullptr;  // the client's connection, while its document is being copied
  pappl_job_t* job = nullptr;
  size_t received = 0;
  chunk_line next_line = chunk_line::size;
  int spool_fd = -1;     // the job's spool file, once the copy has opened it
  int write_error = 0;   // why the spool file cannot take the document
  std::string failure;   // the same, as logged
  const char* cut = nullptr;  // why the body is cut off
  bool aborted = false;  // the job was ended instead of submitted
  std::string document;  // the spool file the copy writes
};
thread_local document_copy copying;

// The client whose document was cut off on this thread: its connection ends with the answer.
thread_local pappl_client_t* cut_client = nullptr;

// All Content-Length bytes, or the zero-length last chunk: libcups then has nothing left to read
// and no error. A connection that ended (EPIPE), failed or timed out leaves bytes remaining or an error.
bool body_ended_as_declared(http_t* http) { return httpGetRemaining(http) == 0 && httpError(http) == 0; }

// The copy of this thread when HTTP is the connection it reads; null otherwise.
document_copy* copy_reading(http_t* http) {
  document_copy& c = copying;
  return c.job && http == c.http ? &c : nullptr;
}

void spool_failed(document_copy& c, const char* what, int error) {
  c.write_error = error;
  c.failure = std::string(what) + ": " + strerror(error);
  papplLogJob(c.job, PAPPL_LOGLEVEL_ERROR, "%s", c.failure.c_str());
}

void cut_off(document_copy& c, const char* why) {
  if (c.cut) return;
  c.cut = why;
  papplJobSetMessage(c.job, "%s", kCutOffMessage);
  // The framework's log formatter has no size_t conversion.
  papplLogJob(c.job, PAPPL_LOGLEVEL_WARN, "%s (%lu bytes received: %s)", kCutOffMessage,
              static_cast<unsigned long>(c.received), why);
}

bool is_hex_digit(char ch) { return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F'); }

// A chunk-size line as HTTP/1.1 has it: hexadecimal digits, then nothing or chunk extensions.
// At most 15 digits, which libcups's signed length holds.
bool is_chunk_size_line(const char* line) {
  size_t digits = 0;
  while (is_hex_digit(line[digits])) digits++;
  if (digits == 0 || digits > 15) return false;
  const char* rest = line + digits;
  while (*rest == ' ' || *rest == '\t') rest++;
  return *rest == '\0' || *rest == ';';
}

// Checks the line that libcups has just read from a chunked body; the reason it is wrong, or null.
const char* check_chunk_line(document_copy& c, const char* line, http_t* http) {
  if (!line) {
    if (httpError(http) == ETIMEDOUT) return "no data within the idle limit";
    return httpError(http) ? "the connection ended in a chunk's framing" : "a chunk line that does not end";
  }
  switch (c.next_line) {
    case chunk_line::size:
      if (!is_chunk_size_line(line)) return "a chunk-size line that is not hexadecimal";
      c.next_line = strtoull(line, nullptr, 16) == 0 ? chunk_line::last : chunk_line::data_end;
      return nullptr;
    case chunk_line::data_end:
      if (*line) return "a chunk longer than its size, or a missing line end";
      c.next_line = chunk_line::size;
      return nullptr;
    case chunk_line::last:
      // Trailer fields are not taken; the body ends with an empty line.
      if (*line) return "a field after the last chunk";
      return nullptr;
  }
  return nullptr;
}

// ---- Job templates and queue settings in a form the framework cannot read are refused ----
// Defect: the framework reads a job's templates when it makes the job's print options, and a
// queue's settings when it sets its defaults, trusting their value tags and counts where its own
// checks missed them (a media-col member, a second attribute of the same name, anything in a
// Send-Document, a setting it already found wrong): a media-col whose media-size is a keyword
// kills the service. Such a request is refused before any of it is acted on
// (request_attribute_check.cpp says what is taken).

// ---- Requests for other hosts are refused ----
// Defect: _papplClientProcessHTTP takes any Host that begins with a digit or "[", any ".local" name
// and the system's host name, so a web page whose DNS name is rebound to 127.0.0.1 (say
// 1attacker.example) reads the job list and prints as if it were a local client. Every answer
// goes through papplClientRespond, and every IPP request through _papplClientProcessIPP before
// any of its operation runs: those two refuse.

// ---- A queue with active jobs is not deleted ----
// Defect: Delete-Printer of a queue whose job is printing marks it deleted and the job's end then
// frees it and goes on using it (the queue, its job list, the job); one whose job is still being
// sent, or whose job thread has not yet marked the job processing, is freed at once under that
// job; and the deletion, which holds the system's lock while it waits for the queue's, deadlocks
// with a job's end, which holds the queue's lock and then waits for the system's. Such a request
// is refused; a queue without jobs is deleted as before.

// Defect, too: the framework holds a queue by its bare address from the moment a request finds it,
// and its job threads from the moment one is started, while a deletion frees the queue and its jobs
// at once: a job arriving just after the deletion's check prints into a freed queue. Each request
// naming a queue, each job thread and each raw socket job being made is counted as a user of the
// queue (queue_users.h); a deletion is granted only when there is none and no job that has not
// ended, and from then on the queue refuses new users.

// The queue a request names, found as the framework finds it: with a system-uri by "printer-id"
// (the default queue for Get-Printer-Attributes), else by the resource of printer-uri or job-uri.
pappl_printer_t* find_named_queue(void* data) {
  auto* client = static_cast<pappl_client_t*>(data);
  ipp_t* request = papplClientGetRequest(client);
  pappl_system_t* system = papplClientGetSystem(client);
  if (ippFindAttribute(request, "system-uri", IPP_TAG_URI)) {
    const ipp_op_t op = ippGetOperation(request);
    const int id = op == IPP_OP_GET_PRINTER_ATTRIBUTES || op == IPP_OP_CUPS_GET_DEFAULT
                       ? papplSystemGetDefaultPrinterID(system)
                       : ippGetInteger(ippFindAttribute(request, "printer-id", IPP_TAG_INTEGER), 0);
    return id > 0 ? papplSystemFindPrinter(system, nullptr, id, nullptr) : nullptr;
  }
  ipp_attribute_t* uri = ippFindAttribute(request, "printer-uri", IPP_TAG_URI);
  if (!uri) uri = ippFindAttribute(request, "job-uri", IPP_TAG_URI);
  const char* text = uri ? ippGetString(uri, 0, nullptr) : nullptr;
  char scheme[32], userpass[32], host[256], resource[256];
  int port;
  if (!text || httpSeparateURI(HTTP_URI_CODING_ALL, text, scheme, sizeof(scheme), userpass, sizeof(userpass), host,
                               sizeof(host), &port, resource, sizeof(resource)) < HTTP_URI_STATUS_OK)
    return nullptr;
  return papplSystemFindPrinter(system, resource, 0, nullptr);
}

constexpr const char* kQueueGoing = "The printer is being deleted.";

// Answers the request with an IPP status and message (and the attribute in the unsupported group,
// when given), framed as the framework frames its answers.
bool respond_ipp_status(pappl_client_t* client, ipp_status_t status, const char* message,
                        ipp_attribute_t* unsupported = nullptr) {
  const framework_functions& fw = framework();
  // A request's trailing data is read and dropped, as the framework does.
  if (fw.flush) fw.flush(client);
  ipp_t* response = ippNewResponse(papplClientGetRequest(client));
  ippSetStatusCode(response, status);
  ippAddString(response, IPP_TAG_OPERATION, IPP_TAG_TEXT, "status-message", nullptr, message);
  if (unsupported) {
    ipp_attribute_t* copy = ippCopyAttribute(response, unsupported, 0);
    if (copy) ippSetGroupTag(response, &copy, IPP_TAG_UNSUPPORTED_GROUP);
  }
  papplLogClient(client, PAPPL_LOGLEVEL_INFO, "%s %s (%s)",
                 ippOpString(ippGetOperation(papplClientGetRequest(client))), ippErrorString(status), message);
  http_t* http = papplClientGetHTTP(client);
  httpClearFields(http);
  httpSetField(http, HTTP_FIELD_SERVER, papplSystemGetServerHeader(papplClientGetSystem(client)));
  httpSetField(http, HTTP_FIELD_CONTENT_TYPE, "application/ipp");
  httpSetLength(http, ippLength(response));
  const bool sent = httpWriteResponse(http, HTTP_STATUS_OK) == 0 && ippWrite(http, response) == IPP_STATE_DATA;
  ippDelete(response);
  return sent;
}


// ---- The end of a run ends every connection and takes no new job ----
// Defect: after a shutdown request the run ends only once no job is active, which a document
// still arriving, or a Create-Job waiting for one, holds for up to 60 s; meanwhile, and after the
// run, client threads go on serving the connections clients keep open (new jobs included) while
// the system they use is deleted and the process exits under them.

constexpr const char* kStoppingMessage = "The printing system is stopping; it takes no new jobs.";

struct framework_threads {
  std::mutex mutex;
  std::condition_variable idle;
  std::map<pappl_client_t*, int> connections;  // each client's socket, until the framework closes it
  std::set<pappl_job_t*> copying;               // jobs whose document a client thread is copying
  int inside = 0;                               // client and job threads inside the framework
  bool stopping = false;
};

// Never destroyed: detached framework threads may still end while the process exits.
framework_threads& threads() {
  static framework_threads* t = new framework_threads;
  return *t;
}

void thread_entered() {
  framework_threads& t = threads();
  std::lock_guard<std::mutex> lock(t.mutex);
  t.inside++;
}

void thread_left() {
  framework_threads& t = threads();
  std::lock_guard<std::mutex> lock(t.mutex);
  if (--t.inside == 0) t.idle.notify_all();
}

// A client just made, counted from here, before the framework starts its thread: the end of a
// run waits for that thread.
pappl_client_t* counted_client(pappl_client_t* client) {
  if (!client) return nullptr;
  framework_threads& t = threads();
  std::lock_guard<std::mutex> lock(t.mutex);
  t.inside++;
  const int fd = httpGetFd(papplClientGetHTTP(client));
  t.connections[client] = fd;
  if (t.stopping) shutdown(fd, SHUT_RD);
  return client;
}

bool stopping() {
  framework_threads& t = threads();
  std::lock_guard<std::mutex> lock(t.mutex);
  return t.stopping;
}

bool makes_a_job(ipp_op_t op) {
  return op == IPP_OP_PRINT_JOB || op == IPP_OP_PRINT_URI || op == IPP_OP_CREATE_JOB || op == IPP_OP_SEND_DOCUMENT ||
         op == IPP_OP_SEND_URI;
}

// ---- Accept failures are logged once a burst ----
// Defect: when the process has no descriptor left, every pass of the run loop fails to accept the
// connection still waiting (one error line each, thousands a second), and libcups's clean-up
// leaves errno at EBADF, so the lines name the wrong error.

constexpr auto kAcceptRetryDelay = std::chrono::milliseconds(50);

struct accept_failures {
  std::mutex mutex;
  unsigned count = 0;
  time_t first = 0;
  int error = 0;
};

accept_failures& failed_accepts() {
  static accept_failures* f = new accept_failures;
  return *f;
}

// The error that made the accept fail: libcups closes the descriptor it did not get, which
// turns the accept's EMFILE into EBADF; a descriptor that cannot be had now tells the real one.
int accept_error(int error) {
  if (error != EBADF) return error;
  const int probe = dup(0);
  if (probe < 0) return errno;
  close(probe);
  return error;
}

// Logs the failures counted so far: at once when `ended`, else once a second has gone by.
void report_failed_accepts(pappl_system_t* system, bool ended) {
  accept_failures& f = failed_accepts();
  std::lock_guard<std::mutex> lock(f.mutex);
  if (f.count == 0 || (!ended && time(nullptr) - f.first < 1)) return;
  papplLog(system, PAPPL_LOGLEVEL_ERROR, "Unable to accept client connection: %s (%u times in %ld second(s)).",
           strerror(f.error), f.count, static_cast<long>(time(nullptr) - f.first) + 1);
  f.count = 0;
}

void count_failed_accept(int error) {
  accept_failures& f = failed_accepts();
  std::lock_guard<std::mutex> lock(f.mutex);
  if (f.count++ == 0) f.first = time(nullptr);
  f.error = error;
}

// The connection _papplClientCreate below accepted, handed to the framework's own accept.
thread_local http_t* accepted_connection = nullptr;
// Whether this thread is a client's (its _papplClientRun).
thread_local bool running_client = false;

// ---- The state file is written whole, and named in the log ----
// papplSystemSaveState writes the file it is given in place; the save opens the state file on
// this thread through cupsFileOpen below, which makes it a new file beside it, moved into place
// once it is whole. So the framework's "Saving system state to '...'" line names the state file.

struct state_save {
  const char* path = nullptr;  // the state file being saved on this thread
  char temp[1024] = "";        // the new file that takes its place
};
thread_local state_save saving;

// ---- The memory of large answers is given back ----
// Each client connection runs on a thread of its own, which builds its answers in a malloc arena
// of its thread. The many small blocks of a large answer (Get-Jobs of thousands of jobs) are freed
// into that arena's fast bins, where they are not merged, and a thread's arena never shrinks, so
// every arena that served such an answer would keep its size. malloc_trim merges the fast bins of
// every arena and returns the free pages inside each to the system: done as a connection ends,
// it gives back what its answers took without slowing the allocator meanwhile.
// Each ending connection trims: one that ended during another's trim may have freed into an arena
// that trim had passed already.
void give_back_freed_memory() { malloc_trim(0); }

// ---- The job history is bounded ----
// Defect: the framework's clean walks a queue's ended jobs newest first and stops at the first
// that ended less than 60 s ago, so while jobs keep coming none is ever dropped: memory, every
// state save (which holds the queues' locks) and every Get-Jobs grow with each job. The clean
// below drops the oldest ended jobs beyond kJobHistory first, once they ended kJobGrace ago (the
// thread and the client that ended a job may still look at it for a moment). It runs where the
// framework cleans at the end of each job, with the queue's write lock held already: a queue with
// a preserved-job limit is cleaned there, so each queue whose lists are known gets a limit of 1,
// and its clean removes every ended job's document as the framework does without one.

constexpr int kJobHistory = 100;
constexpr time_t kJobGrace = 2;

// A queue's job lists, as the framework's iterations hand them to cupsArrayCount.
struct job_lists {
  cups_array_t* all = nullptr;
  cups_array_t* ended = nullptr;  // newest first
};

struct known_lists {
  std::mutex mutex;
  std::map<pappl_printer_t*, job_lists> queues;  // until the queue is deleted
};

known_lists& job_lists_of_queues() {
  static known_lists* k = new known_lists;
  return *k;
}

// While set, the next cupsArrayCount on this thread records its list here.
thread_local cups_array_t** counted_list = nullptr;

void count_nothing(pappl_job_t* /*job*/, void* /*data*/) {}

// Records a queue's lists the first time it is seen: each iteration counts its list first, and
// started past its end it visits no job.
void learn_job_lists(pappl_printer_t* printer, void* /*data*/) {
  known_lists& k = job_lists_of_queues();
  {
    std::lock_guard<std::mutex> lock(k.mutex);
    if (k.queues.count(printer)) return;
  }
  job_lists l;
  counted_list = &l.all;
  papplPrinterIterateAllJobs(printer, count_nothing, nullptr, INT_MAX, 1);
  counted_list = &l.ended;
  papplPrinterIterateCompletedJobs(printer, count_nothing, nullptr, INT_MAX, 1);
  counted_list = nullptr;
  if (!l.all || !l.ended) return;
  {
    std::lock_guard<std::mutex> lock(k.mutex);
    k.queues[printer] = l;
  }
  papplPrinterSetMaxPreservedJobs(printer, 1);
}

void forget_job_lists(pappl_printer_t* printer) {
  known_lists& k = job_lists_of_queues();
  std::lock_guard<std::mutex> lock(k.mutex);
  k.queues.erase(printer);
}

}  // namespace

// Every listing of a queue's attributes: Get-Printer-Attributes, Get-Printers and the Create-Printer
// answer. Mends the published formats (only those the queues take are listed) and the empty
// DNS-SD name.
extern "C" void _papplPrinterCopyAttributesNoLock(pappl_printer_t* printer, pappl_client_t* client, cups_array_t* ra,
                                                  const char* format) {
  const copy_attributes_fn real = framework().copy_attributes;
  if (!real) return;
  ipp_t* response = papplClientGetResponse(client);
  ipp_attribute_t* before = last_attribute(response);
  real(printer, client, ra, format);
  publish_pdf_formats(response, before);
  drop_empty_dns_sd_name(response, before);
}

// Every httpRead2 of the process; only the document copy's reads are looked at.
extern "C" ssize_t httpRead2(http_t* http, char* buffer, size_t length) {
  const read_fn real = framework().read;
  if (!real) {
    errno = ENOSYS;
    return -1;
  }
  document_copy* c = copy_reading(http);
  // The end of the copy's reads; its submission aborts the job.
  if (c && (c->cut || c->write_error)) return 0;
  const ssize_t n = real(http, buffer, length);
  if (!c || length == 0) return n;
  if (n > 0 && !c->cut) {
    // Room for the bytes is taken before the framework writes them: on a full disk its write
    // returns a short count, and it then reports whatever error came before.
    const int error = c->spool_fd >= 0 ? posix_fallocate(c->spool_fd, static_cast<off_t>(c->received), n) : 0;
    if (error) {
      spool_failed(*c, "Unable to write print file", error);
      return 0;
    }
    c->received += static_cast<size_t>(n);
    return n;
  }
  if (!c->cut && n == 0 && body_ended_as_declared(http)) return n;
  if (!c->cut) {
    const bool idle = httpError(http) == 0 && httpGetRemaining(http) > 0;
    cut_off(*c, idle ? "no data within the idle limit" : "the connection ended");
  }
  return 0;
}

// Every httpGets of the process, libcups's own reads of chunk framing included (libcups calls it
// through its PLT); only the lines of a chunked document body being copied are looked at.
extern "C" char* httpGets(char* line, int length, http_t* http) {
  const gets_fn real = framework().gets;
  if (!real) return nullptr;
  document_copy* c = copy_reading(http);
  if (c && c->cut) return nullptr;
  char* got = real(line, length, http);
  if (!c || !httpIsChunked(http)) return got;
  if (const char* wrong = check_chunk_line(*c, got, http)) {
    cut_off(*c, wrong);
    // Ends libcups's chunk read; the copy's next read fails.
    return nullptr;
  }
  return got;
}

// Every flush of a request's remaining data (the framework reads it to the end before it answers).
// A cut-off body has nothing more to read: reading it would wait for the idle limit again, or read
// what follows a broken frame as the body. Its connection ends after the answer instead.
extern "C" void _papplClientFlushDocumentData(pappl_client_t* client) {
  const flush_fn real = framework().flush;
  const document_copy* c = copy_reading(papplClientGetHTTP(client));
  if (real && !(c && c->cut) && cut_client != client) real(client);
}

// Every submission of a job's spooled document. Ends, instead, a job whose copy was cut off or
// could not be spooled (_papplJobCopyDocumentData): aborted, its spool file removed. The job is not
// pending yet, so the cancel moves it to the ended jobs at once, taking the queue's lock and then
// the job's, as the framework does.
extern "C" void _papplJobSubmitFile(pappl_job_t* job, const char* filename) {
  const framework_functions& fw = framework();
  document_copy& c = copying;
  if (c.job != job || !(c.cut || c.write_error)) {
    if (fw.submit) fw.submit(job, filename);
    return;
  }
  if (filename && *filename) unlink(filename);
  papplJobCancel(job);
  if (fw.set_state) fw.set_state(job, IPP_JSTATE_ABORTED);
  c.aborted = true;
}

// The job thread's work: a job runs once, and one job at a time per queue.
static void run_job_thread(pappl_job_t* job) {
  const framework_functions& fw = framework();
  if (!fw.process) return;
  // The job may be freed by now (printed by another thread, and its queue deleted): then nothing
  // of it is read. Otherwise this thread is a user of the queue until it returns.
  pappl_printer_t* printer = enter_queue_of_job(job);
  if (!printer) return;
  if (fw.check_jobs) run_job_of_queue(fw, printer, job);
  else fw.process(job);
  leave_queue(printer);
}

// Entry of every job thread that _papplPrinterCheckJobs starts. Mends the double job start (a job
// runs once, and one job at a time per queue), and the end of a run: the end waits for this
// thread, and once the system is stopping, the end of a job wakes its run loop.
extern "C" void* _papplJobProcess(pappl_job_t* job) {
  thread_entered();
  run_job_thread(job);
  if (stopping()) wake_printer_service();
  thread_left();
  return nullptr;
}

// Print-Job, Validate-Job, Create-Job and Send-Document, before any document byte is read. Mends
// the missing format check: a document that is not a PDF is refused.
extern "C" bool _papplJobValidateDocumentAttributes(pappl_client_t* client) {
  const framework_functions& fw = framework();
  refused_client = nullptr;
  if (!fw.validate) return true;
  ipp_t* request = papplClientGetRequest(client);
  spell_format_in_lower_case(request);
  // The framework's checks first: it also types an octet-stream document ("document-format-detected").
  if (!fw.validate(client)) return false;
  const ipp_op_t op = papplClientGetOperation(client);
  // Create-Job carries no document; its Send-Document is checked.
  if (op == IPP_OP_CREATE_JOB) return true;
  const char* shown;
  if (is_pdf_document(request, op, &shown)) return true;

  papplClientRespondIPP(client, IPP_STATUS_ERROR_DOCUMENT_FORMAT_NOT_SUPPORTED,
                        "Document format \"%s\" is not supported: this printer takes PDF only.", shown);
  if (ipp_attribute_t* named = ippFindAttribute(request, "document-format", IPP_TAG_MIMETYPE)) {
    ipp_t* response = papplClientGetResponse(client);
    ipp_attribute_t* copy = ippCopyAttribute(response, named, 0);
    ippSetGroupTag(response, &copy, IPP_TAG_UNSUPPORTED_GROUP);
  }
  refused_client = client;
  // A job made by Create-Job would otherwise wait for a document that never comes.
  if (op == IPP_OP_SEND_DOCUMENT)
    if (pappl_job_t* job = papplClientGetJob(client)) papplJobCancel(job);
  return false;
}

// Spools the request's document into the job and submits it. Mends the format check undone by
// ipp-attribute-fidelity: a refused document is not spooled, and its job ends. A document whose
// body did not end as declared is aborted (httpRead2 above).
extern "C" void _papplJobCopyDocumentData(pappl_client_t* client, pappl_job_t* job) {
  const framework_functions& fw = framework();
  if (refused_client == client && fw.flush) {
    // Created although its document was refused (ipp-attribute-fidelity): nothing is spooled.
    refused_client = nullptr;
    fw.flush(client);
    papplJobCancel(job);
    return;
  }
  refused_client = nullptr;
  if (!fw.copy) return;
  framework_threads& t = threads();
  {
    std::lock_guard<std::mutex> lock(t.mutex);
    if (t.stopping) {
      // Its job was made just before the stop: it takes no document now.
      papplClientRespondIPP(client, IPP_STATUS_ERROR_NOT_ACCEPTING_JOBS, "%s", kStoppingMessage);
      if (fw.flush) fw.flush(client);
      papplJobCancel(job);
      return;
    }
    t.copying.insert(job);
  }
  http_t* http = papplClientGetHTTP(client);
  copying = {};
  copying.http = http;
  copying.job = job;
  copying.next_line = httpGetRemaining(http) > 0 ? chunk_line::data_end : chunk_line::size;
  fw.copy(client, job);
  if (copying.aborted) {
    // The framework answered as for a submitted job.
    const char* message = copying.cut ? kCutOffMessage : copying.failure.c_str();
    if (!copying.cut) papplJobSetMessage(job, "%s", message);
    ipp_t* response = papplClientGetResponse(client);
    ippSetStatusCode(response, IPP_STATUS_ERROR_INTERNAL);
    if (ipp_attribute_t* status = ippFindAttribute(response, "status-message", IPP_TAG_TEXT))
      ippSetString(response, &status, 0, message);
    else
      ippAddString(response, IPP_TAG_OPERATION, IPP_TAG_TEXT, "status-message", nullptr, message);
  }
  if (copying.cut) cut_client = client;
  const document_copy copied = copying;
  copying = {};
  // Noted before the answer goes out: an accepted job outlives a crash. A document that could not
  // be copied or spooled whole ended its job, and is not noted.
  if (!copied.aborted && !copied.cut && !copied.document.empty())
    note_accepted_document(job, copied.document.c_str(), papplPrinterGetName(papplJobGetPrinter(job)),
                           papplJobGetUsername(job), papplJobGetName(job));
  std::lock_guard<std::mutex> lock(t.mutex);
  t.copying.erase(job);
}

// Every deletion of a live queue: Delete-Printer, and the end of the job a deletion waited for.
// Mends a queue freed under our raw socket connections: the framework's own raw socket threads
// hold the queue through a count that the deletion waits for, but nothing public lets ours do so,
// and the deletion's event comes with the queue's lock held, where waiting for a job being made
// (which needs that lock) would never end. Here no framework lock is held yet.
extern "C" void papplPrinterDelete(pappl_printer_t* printer) {
  loopback_raw_sockets_queue_deleted(printer);
  if (const delete_fn real = framework().delete_printer) real(printer);
  // Forgotten once no pass of the run loop can see the queue and learn its freed lists again.
  forget_job_lists(printer);
  forget_queue(printer);
}

// Every job the framework makes (requests, raw socket jobs, the state file's jobs) and every job
// it frees (with its queue, or dropped from the history): a job thread reads its job only while
// the job is known to exist (_papplJobProcess).
extern "C" pappl_job_t* _papplJobCreate(pappl_printer_t* printer, int job_id, const char* username,
                                        const char* format, const char* job_name, ipp_t* attrs) {
  const create_job_fn real = framework().create_job;
  pappl_job_t* job = real ? real(printer, job_id, username, format, job_name, attrs) : nullptr;
  if (job) job_made(job);
  return job;
}

extern "C" void _papplJobDelete(pappl_job_t* job) {
  job_freed(job);
  if (const delete_job_fn real = framework().delete_job) real(job);
}

// Every spool file the framework opens: documents, job records in the state. Mends a spool folder
// that vanished being made again with mode 0777 (less the umask), or one that someone else put
// in its place being written into: ours is made again owner-only, and anything else refused.
extern "C" int papplJobOpenFile(pappl_job_t* job, char* fname, size_t fnamesize, const char* directory,
                                const char* ext, const char* mode) {
  const open_file_fn real = framework().open_file;
  int fd = -1;
  if (is_spool_folder(directory) && !ensure_spool_folder(papplPrinterGetSystem(papplJobGetPrinter(job)))) {
    const int error = errno;
    papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "Unable to use the spool folder '%s' (it must be this user's alone): %s",
                directory, strerror(error));
    if (fname && fnamesize) *fname = '\0';
    errno = error;
  } else if (real) {
    fd = real(job, fname, fnamesize, directory, ext, mode);
  } else {
    errno = ENOSYS;
  }
  document_copy& c = copying;
  if (c.job != job || !mode || strcmp(mode, "w")) return fd;
  // The document copy's spool file, whose room the copy takes as the bytes come (httpRead2).
  c.spool_fd = fd;
  if (fd >= 0) {
    // Kept for its note of acceptance.
    if (fname) c.document = fname;
    return fd;
  }
  // Not one the framework's error path handles (see the cut-off mend): the copy gets a file that
  // takes nothing, reads no data, and its submission aborts the job.
  spool_failed(c, "Unable to create print file", errno ? errno : EIO);
  if (fname && fnamesize) *fname = '\0';
  return open("/dev/null", O_WRONLY | O_CLOEXEC);
}

// Every cancel of a job. Its pending document is removed here, and with it goes its note of
// acceptance; a printing job's document goes when the job thread ends (above).
extern "C" void papplJobCancel(pappl_job_t* job) {
  const cancel_fn real = framework().cancel;
  if (!real || !job) return;
  real(job);
  forget_job_document(job);
}

bool list_aborted_job(pappl_printer_t* printer, const char* user, const char* job_name, const char* message) {
  const set_state_fn set_state = framework().set_state;
  if (!set_state) return false;
  pappl_job_t* job = _papplJobCreate(printer, 0, user, "application/pdf", job_name, nullptr);
  if (!job) return false;
  papplJobSetMessage(job, "%s", message);
  // Held and without a document, a canceled job moves to the ended ones at once; aborted is
  // what befell it.
  papplJobCancel(job);
  set_state(job, IPP_JSTATE_ABORTED);
  return true;
}

// Every HTTP answer, IPP ones included. Mends the Host check: a request whose Host is not a
// loopback name gets 400 Bad Request instead, and its connection ends.
extern "C" bool papplClientRespond(pappl_client_t* client, http_status_t code, const char* content_encoding,
                                   const char* type, time_t last_modified, size_t length) {
  const framework_functions& fw = framework();
  if (!fw.respond) return false;
  if (cut_client == client) {
    // The answer to a request whose document was cut off; what follows on the connection is not a request.
    cut_client = nullptr;
    fw.respond(client, code, content_encoding, type, last_modified, length);
    return false;
  }
  if (request_names_loopback_host(client)) {
    if (code != HTTP_STATUS_SWITCHING_PROTOCOLS)
      return fw.respond(client, code, content_encoding, type, last_modified, length);
    // The upgrade to TLS clears the request's fields, and the same request goes on over TLS: its
    // Host is put back for the checks still to come.
    http_t* http = papplClientGetHTTP(client);
    const char* field = httpGetField(http, HTTP_FIELD_HOST);
    const std::string host = field ? field : "";
    const bool sent = fw.respond(client, code, content_encoding, type, last_modified, length);
    httpSetField(http, HTTP_FIELD_HOST, host.c_str());
    return sent;
  }
  papplLogClient(client, PAPPL_LOGLEVEL_WARN, "Request refused: Host \"%s\" is not a loopback name.",
                 httpGetField(papplClientGetHTTP(client), HTTP_FIELD_HOST));
  fw.respond(client, HTTP_STATUS_BAD_REQUEST, nullptr, nullptr, 0, 0);
  // The framework ends the connection on false, before it writes anything more.
  return false;
}

// Every IPP request, once its attributes are read and before any of it is acted on. Mends the Host
// check for IPP, the deletion of a queue under its jobs, and the job templates and queue settings
// that the framework reads unchecked.
extern "C" bool _papplClientProcessIPP(pappl_client_t* client) {
  const framework_functions& fw = framework();
  if (!request_names_loopback_host(client))
    return papplClientRespond(client, HTTP_STATUS_BAD_REQUEST, nullptr, nullptr, 0, 0);
  if (!fw.process_ipp) return false;
  if (makes_a_job(papplClientGetOperation(client)) && stopping())
    return respond_ipp_status(client, IPP_STATUS_ERROR_NOT_ACCEPTING_JOBS, kStoppingMessage);
  // Every wait for the rest of the body (the framework's look for a document, the document copy)
  // is bounded by the idle limit; libcups waits for ever otherwise. The connection keeps the limit.
  httpSetTimeout(papplClientGetHTTP(client), kDocumentIdleLimitSeconds, nullptr, nullptr);
  const unacceptable_attribute bad = find_unacceptable_attribute(papplClientGetRequest(client));
  if (bad.attribute) {
    const std::string message = std::string("Unsupported \"") + ippGetName(bad.attribute) + "\": " + bad.reason + ".";
    return respond_ipp_status(client, IPP_STATUS_ERROR_ATTRIBUTES_OR_VALUES, message.c_str(), bad.attribute);
  }
  if (const char* why = refused_queue_device(client))
    return respond_ipp_status(client, IPP_STATUS_ERROR_ATTRIBUTES_OR_VALUES, why);
  pappl_printer_t* queue = nullptr;
  const queue_lookup found = enter_found_queue(find_named_queue, client, &queue);
  // Not read once found going: the queue may be freed by now.
  if (found == queue_lookup::going) return respond_ipp_status(client, IPP_STATUS_ERROR_NOT_FOUND, kQueueGoing);
  if (found == queue_lookup::none) return fw.process_ipp(client);
  ipp_t* request = papplClientGetRequest(client);
  if (ippGetOperation(request) != IPP_OP_DELETE_PRINTER || !ippFindAttribute(request, "system-uri", IPP_TAG_URI)) {
    const bool answered = fw.process_ipp(client);
    leave_queue(queue);
    return answered;
  }

  const deletion_claim claim = claim_queue_for_deletion(queue);
  if (claim != deletion_claim::granted) {
    char message[512];
    snprintf(message, sizeof(message),
             claim == deletion_claim::has_jobs
                 ? "Printer \"%s\" has jobs that have not ended; cancel them or wait for them to end, then delete it."
                 : "Printer \"%s\" is in use by a request or a job thread now; try again.",
             papplPrinterGetName(queue));
    leave_queue(queue);
    return respond_ipp_status(client, IPP_STATUS_ERROR_NOT_POSSIBLE, message);
  }
  const int id = ippGetInteger(ippFindAttribute(request, "printer-id", IPP_TAG_INTEGER), 0);
  const bool answered = fw.process_ipp(client);
  // Refused by the framework (not authorized, say): the queue takes users again.
  if (papplSystemFindPrinter(papplClientGetSystem(client), nullptr, id, nullptr) == queue) release_deletion_claim(queue);
  return answered;
}

// Every client connection's thread. Mends the end of a run: the end waits for this thread and
// ends its connection.
// (The client was counted as inside when it was made, before its thread started.)
extern "C" void* _papplClientRun(pappl_client_t* client) {
  const framework_functions& fw = framework();
  running_client = true;
  void* result = fw.client_run ? fw.client_run(client) : nullptr;
  thread_left();
  return result;
}

// Every client's end, which closes its connection: from then on the end of a run leaves it alone.
// Also gives back the memory of the connection's answers (see give_back_freed_memory).
extern "C" void _papplClientDelete(pappl_client_t* client) {
  {
    framework_threads& t = threads();
    std::lock_guard<std::mutex> lock(t.mutex);
    t.connections.erase(client);
  }
  if (const client_delete_fn real = framework().client_delete) real(client);
  give_back_freed_memory();
  // A client whose thread could not be made ends on the run loop's thread.
  if (!running_client) thread_left();
}

// Every connection the run loop accepts. Mends the accept failures: a burst of them is one log
// line with its count, and a failure waits a moment instead of coming back at once.
extern "C" pappl_client_t* _papplClientCreate(pappl_system_t* system, int sock) {
  const framework_functions& fw = framework();
  if (!fw.client_create) return nullptr;
  if (!fw.accept) return counted_client(fw.client_create(system, sock));
  http_t* http = fw.accept(sock, 1);
  if (!http) {
    count_failed_accept(accept_error(errno));
    std::this_thread::sleep_for(kAcceptRetryDelay);
    return nullptr;
  }
  report_failed_accepts(system, true);
  accepted_connection = http;
  pappl_client_t* client = fw.client_create(system, sock);
  if (accepted_connection) {
    // Not taken: the framework failed before its accept.
    httpClose(accepted_connection);
    accepted_connection = nullptr;
  }
  return counted_client(client);
}

// Every accept through libcups; the run loop's is the one _papplClientCreate made already.
extern "C" http_t* httpAcceptConnection(int fd, int blocking) {
  if (http_t* http = accepted_connection) {
    accepted_connection = nullptr;
    return http;
  }
  const accept_fn real = framework().accept;
  return real ? real(fd, blocking) : nullptr;
}

// Every opening of the framework's log. Mends its rotation (service_log.h): it hangs on a log on
// standard error that is large, and after a failed reopen it writes into descriptor 2 and later
// closes it, which then becomes a job's file.
extern "C" void _papplLogOpen(pappl_system_t* system) { open_service_log(system, framework().log_open); }

// Every cupsFile opened in the process; only a state save's opening of its state file is changed.
extern "C" cups_file_t* cupsFileOpen(const char* filename, const char* mode) {
  const file_open_fn real = framework().file_open;
  if (!real) return nullptr;
  state_save& s = saving;
  if (!s.path || !filename || strcmp(filename, s.path) || !mode || mode[0] != 'w') return real(filename, mode);
  if (snprintf(s.temp, sizeof(s.temp), "%s.XXXXXX", s.path) >= static_cast<int>(sizeof(s.temp))) {
    s.temp[0] = '\0';
    errno = ENAMETOOLONG;
    return nullptr;
  }
  // Made by mkstemp, the file is the user's alone (0600); the framework's rewrite keeps that.
  const int fd = mkstemp(s.temp);
  if (fd < 0) {
    s.temp[0] = '\0';
    return nullptr;
  }
  close(fd);
  cups_file_t* file = real(s.temp, mode);
  if (!file) {
    unlink(s.temp);
    s.temp[0] = '\0';
  }
  return file;
}

bool save_system_state(pappl_system_t* system, const char* path) {
  state_save& s = saving;
  s = {};
  s.path = path;
  const bool saved = papplSystemSaveState(system, path);
  s.path = nullptr;
  if (!s.temp[0]) return false;  // the framework logged why
  if (!saved) {
    unlink(s.temp);
    return false;
  }
  if (rename(s.temp, path)) {
    papplLog(system, PAPPL_LOGLEVEL_ERROR, "Unable to save system state to '%s': %s", path, strerror(errno));
    unlink(s.temp);
    return false;
  }
  return true;
}

// Every cupsArrayCount of the process; only recorded for bound_job_history.
extern "C" int cupsArrayCount(cups_array_t* a) {
  if (counted_list) {
    *counted_list = a;
    counted_list = nullptr;
  }
  const array_count_fn real = framework().array_count;
  return real ? real(a) : 0;
}

// Every clean of a queue's ended jobs, with the queue's write lock held: at the end of each job
// of a queue with a preserved-job limit, and the run loop's. Mends the unbounded history of the
// queues whose lists are known; others get the framework's own clean.
extern "C" void _papplPrinterCleanJobsNoLock(pappl_printer_t* printer) {
  const framework_functions& fw = framework();
  job_lists l;
  {
    known_lists& k = job_lists_of_queues();
    std::lock_guard<std::mutex> lock(k.mutex);
    auto found = k.queues.find(printer);
    if (found != k.queues.end()) l = found->second;
  }
  if (!l.all || !fw.array_count || !fw.remove_file) {
    if (fw.clean_jobs) fw.clean_jobs(printer);
    return;
  }
  int count = fw.array_count(l.ended);
  // No document is kept: an ended job's spool file goes, as with no preserved-job limit.
  for (int i = 0; i < count; i++) {
    auto* job = static_cast<pappl_job_t*>(cupsArrayIndex(l.ended, i));
    if (job && papplJobGetFilename(job)) fw.remove_file(job);
  }
  const time_t ended_before = time(nullptr) - kJobGrace;
  for (; count > kJobHistory; count--) {
    auto* job = static_cast<pappl_job_t*>(cupsArrayIndex(l.ended, count - 1));
    if (!job || papplJobGetTimeCompleted(job) > ended_before) break;
    cupsArrayRemove(l.ended, job);
    // The list of all jobs frees the job.
    cupsArrayRemove(l.all, job);
  }
}

void bound_job_history(pappl_system_t* system) { papplSystemIteratePrinters(system, learn_job_lists, nullptr); }

void start_taking_jobs() {
  framework_threads& t = threads();
  std::lock_guard<std::mutex> lock(t.mutex);
  t.stopping = false;
}

void stop_taking_jobs() {
  framework_threads& t = threads();
  std::lock_guard<std::mutex> lock(t.mutex);
  t.stopping = true;
  // Reads end: a document still arriving is cut off, an idle connection ends; answers still go out.
  for (auto& [client, fd] : t.connections) shutdown(fd, SHUT_RD);
}

namespace {
struct held_job {
  pappl_printer_t* printer;
  int id;
};
struct held_jobs {
  std::set<pappl_job_t*> copying;
  std::vector<held_job> found;
  pappl_printer_t* printer = nullptr;
};
void note_held_job(pappl_job_t* job, void* data) {
  auto* h = static_cast<held_jobs*>(data);
  // A held job that has its document keeps it (and its note) for the next start.
  if (papplJobGetState(job) == IPP_JSTATE_HELD && !papplJobGetFilename(job) && !h->copying.count(job))
    h->found.push_back({h->printer, papplJobGetID(job)});
}
void look_for_held_jobs(pappl_printer_t* printer, void* data) {
  auto* h = static_cast<held_jobs*>(data);
  h->printer = printer;
  papplPrinterIterateActiveJobs(printer, note_held_job, data, 1, 0);
}
}  // namespace

void cancel_jobs_without_document(pappl_system_t* system) {
  held_jobs h;
  {
    framework_threads& t = threads();
    std::lock_guard<std::mutex> lock(t.mutex);
    if (!t.stopping) return;
    // Once stopping, no copy starts: a held job not copied now never gets its document.
    h.copying = t.copying;
  }
  papplSystemIteratePrinters(system, look_for_held_jobs, &h);
  for (const held_job& j : h.found)
    if (pappl_job_t* job = papplPrinterFindJob(j.printer, j.id)) {
      papplLogJob(job, PAPPL_LOGLEVEL_INFO, "Canceled: the printing system is stopping before its document came.");
      papplJobCancel(job);
    }
}

bool end_framework_threads(std::chrono::milliseconds timeout) {
  framework_threads& t = threads();
  std::unique_lock<std::mutex> lock(t.mutex);
  for (auto& [client, fd] : t.connections) shutdown(fd, SHUT_RDWR);
  return t.idle.wait_for(lock, timeout, [&] { return t.inside == 0; });
}

void report_accept_failures(pappl_system_t* system) { report_failed_accepts(system, false); }

void check_framework_mends(pappl_system_t* system) {
  const framework_functions& fw = framework();
  struct mend {
    const char* name;
    void* ours;
    bool found;  // the framework's own, which ours calls
  };
  const mend mends[] = {
      {"_papplJobProcess", reinterpret_cast<void*>(&_papplJobProcess), fw.process != nullptr},
      {"_papplJobValidateDocumentAttributes", reinterpret_cast<void*>(&_papplJobValidateDocumentAttributes),
       fw.validate != nullptr},
      {"_papplJobCopyDocumentData", reinterpret_cast<void*>(&_papplJobCopyDocumentData), fw.copy != nullptr},
      {"_papplPrinterCopyAttributesNoLock", reinterpret_cast<void*>(&_papplPrinterCopyAttributesNoLock),
       fw.copy_attributes != nullptr},
      {"papplPrinterDelete", reinterpret_cast<void*>(&papplPrinterDelete), fw.delete_printer != nullptr},
      {"papplClientRespond", reinterpret_cast<void*>(&papplClientRespond), fw.respond != nullptr},
      {"_papplClientProcessIPP", reinterpret_cast<void*>(&_papplClientProcessIPP), fw.process_ipp != nullptr},
      {"httpRead2", reinterpret_cast<void*>(&httpRead2), fw.read != nullptr},
      {"papplJobOpenFile", reinterpret_cast<void*>(&papplJobOpenFile), fw.open_file != nullptr},
      {"httpGets", reinterpret_cast<void*>(&httpGets), fw.gets != nullptr},
      {"_papplClientFlushDocumentData", reinterpret_cast<void*>(&_papplClientFlushDocumentData), fw.flush != nullptr},
      {"_papplJobCreate", reinterpret_cast<void*>(&_papplJobCreate), fw.create_job != nullptr},
      {"_papplJobDelete", reinterpret_cast<void*>(&_papplJobDelete), fw.delete_job != nullptr},
      {"_papplJobSubmitFile", reinterpret_cast<void*>(&_papplJobSubmitFile), fw.submit != nullptr},
      {"papplJobCancel", reinterpret_cast<void*>(&papplJobCancel), fw.cancel != nullptr},
      {"_papplLogOpen", reinterpret_cast<void*>(&_papplLogOpen), fw.log_open != nullptr},
      {"_papplClientCreate", reinterpret_cast<void*>(&_papplClientCreate), fw.client_create != nullptr},
      {"_papplClientRun", reinterpret_cast<void*>(&_papplClientRun), fw.client_run != nullptr},
      {"_papplClientDelete", reinterpret_cast<void*>(&_papplClientDelete), fw.client_delete != nullptr},
      {"httpAcceptConnection", reinterpret_cast<void*>(&httpAcceptConnection), fw.accept != nullptr},
      {"cupsFileOpen", reinterpret_cast<void*>(&cupsFileOpen), fw.file_open != nullptr},
      {"_papplPrinterCleanJobsNoLock", reinterpret_cast<void*>(&_papplPrinterCleanJobsNoLock),
       fw.clean_jobs != nullptr},
      {"cupsArrayCount", reinterpret_cast<void*>(&cupsArrayCount), fw.array_count != nullptr},
  };
  std::string missing;
  for (const mend& m : mends)
    if (!m.found || dlsym(RTLD_DEFAULT, m.name) != m.ours) missing += std::string(" ") + m.name;
  if (!fw.check_jobs) missing += " _papplPrinterCheckJobs";
  if (!fw.set_state) missing += " _papplJobSetState";
  if (!fw.remove_file) missing += " _papplJobRemoveFile";
  if (!missing.empty())
    papplLog(system, PAPPL_LOGLEVEL_ERROR,
             "Framework functions not found or not taken over:%s; jobs may print twice, documents other than "
             "PDF or cut off may be accepted, formats other than PDF may be published, a deleted queue's "
             "requests, raw socket connections or jobs may touch it, a failed document copy may deadlock, a "
             "vanished spool folder may be made again for others to reach, requests for other hosts may be "
             "served, a canceled job may be listed as aborted at the next start, the log may hang or write "
             "into documents, stopping may wait for clients or end under them, and the job history may "
             "grow without bound.",
             missing.c_str());
}
