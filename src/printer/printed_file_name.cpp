#include "printer/printed_file_name.h"

#include <cstdio>
#include <cstring>

namespace {

// Set by the event callback on the job's thread; the open callback runs on that thread next and
// must not call framework getters that take the queue's or the job's lock.
struct job_start_state {
  pappl_system_t* system = nullptr;
  pappl_job_t* job = nullptr;
  int id = 0;
  bool have_time = false;
  bool time_ok = false;
  struct tm local {};
};
thread_local job_start_state current_job_start;

}  // namespace

void format_printed_file_name(char* buffer, size_t bufsize, const char* job_name, int job_id,
                              const struct tm* t) {
  if (!job_name || !*job_name) job_name = "untitled";
  char cut[101];
  size_t len = strlen(job_name);
  if (len > 100) {
    len = 100;
    // Back up to the start of a UTF-8 character.
    while (len > 0 && (static_cast<unsigned char>(job_name[len]) & 0xC0) == 0x80) len--;
  }
  memcpy(cut, job_name, len);
  cut[len] = '\0';
  if (t)
    snprintf(buffer, bufsize, "%.100s_%d_%04d%02d%02d_%02d%02d%02d", cut, job_id, t->tm_year + 1900, t->tm_mon + 1,
             t->tm_mday, t->tm_hour, t->tm_min, t->tm_sec);
  else
    snprintf(buffer, bufsize, "%.100s_%d", cut, job_id);
}

void printed_file_event_cb(pappl_system_t* system, pappl_printer_t* /*printer*/, pappl_job_t* job,
                           pappl_event_t event, void* /*data*/) {
  if (!job || !(event & PAPPL_EVENT_JOB_STATE_CHANGED)) return;
  // papplJobGetID takes no lock.
  const int id = papplJobGetID(job);
  if (current_job_start.job == job && current_job_start.id == id) return;
  current_job_start = job_start_state{};
  current_job_start.system = system;
  current_job_start.job = job;
  current_job_start.id = id;
}

bool printed_file_name_for_open(const char* name, char* buffer, size_t bufsize) {
  job_start_state& s = current_job_start;
  if (!s.job) return false;
  // papplJobGetName takes no lock; it is the name the job start hands to the device.
  const char* job_name = papplJobGetName(s.job);
  if (!name) name = "";
  if (strcmp(job_name ? job_name : "", name) != 0) return false;
  if (!s.have_time) {
    s.have_time = true;
    time_t now = time(nullptr);
    s.time_ok = localtime_r(&now, &s.local) != nullptr;
  }
  format_printed_file_name(buffer, bufsize, job_name, s.id, s.time_ok ? &s.local : nullptr);
  return true;
}

pappl_system_t* job_start_system(void) { return current_job_start.system; }

pappl_job_t* job_start_job(void) { return current_job_start.job; }
