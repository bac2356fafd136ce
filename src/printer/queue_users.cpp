#include "printer/queue_users.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <unordered_set>

namespace {

struct queue_record {
  int users = 0;
  bool going = false;
};

struct registry {
  std::mutex mutex;
  std::condition_variable changed;
  std::map<const pappl_printer_t*, queue_record> queues;
  std::unordered_set<const pappl_job_t*> jobs;
  int lookups = 0;  // framework lookups under way, whose result may be a queue being freed
};

// Never destroyed: detached framework threads may still leave a queue while the process exits.
registry& users() {
  static registry* r = new registry;
  return *r;
}

// With the registry's lock held.
bool enter_locked(registry& r, pappl_printer_t* printer) {
  queue_record& q = r.queues[printer];
  if (q.going) return false;
  q.users++;
  return true;
}

}  // namespace

bool enter_queue(pappl_printer_t* printer) {
  registry& r = users();
  std::lock_guard<std::mutex> lock(r.mutex);
  return enter_locked(r, printer);
}

void leave_queue(pappl_printer_t* printer) {
  registry& r = users();
  std::lock_guard<std::mutex> lock(r.mutex);
  auto q = r.queues.find(printer);
  if (q != r.queues.end() && q->second.users > 0 && --q->second.users == 0) r.changed.notify_all();
}

queue_lookup enter_found_queue(pappl_printer_t* (*find)(void* data), void* data, pappl_printer_t** found) {
  registry& r = users();
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    r.lookups++;
  }
  // Outside the lock: the lookup takes the system's lock.
  pappl_printer_t* printer = find(data);
  std::lock_guard<std::mutex> lock(r.mutex);
  if (--r.lookups == 0) r.changed.notify_all();
  *found = printer;
  // A queue found here is not freed yet: forget_queue waits for this lookup to end.
  if (!printer) return queue_lookup::none;
  return enter_locked(r, printer) ? queue_lookup::entered : queue_lookup::going;
}

deletion_claim claim_queue_for_deletion(pappl_printer_t* printer) {
  registry& r = users();
  std::lock_guard<std::mutex> lock(r.mutex);
  queue_record& q = r.queues[printer];
  if (q.going) return deletion_claim::in_use;
  // A count the framework reads without a lock too. Every job that has not ended is in it; one
  // being made belongs to a request or connection that is a user.
  if (papplPrinterGetNumberOfActiveJobs(printer) > 0) return deletion_claim::has_jobs;
  // The caller is one user itself.
  if (q.users > 1) return deletion_claim::in_use;
  q.users = 0;
  q.going = true;
  return deletion_claim::granted;
}

void release_deletion_claim(pappl_printer_t* printer) {
  registry& r = users();
  std::lock_guard<std::mutex> lock(r.mutex);
  auto q = r.queues.find(printer);
  if (q != r.queues.end()) q->second.going = false;
}

void forget_queue(pappl_printer_t* printer) {
  registry& r = users();
  std::unique_lock<std::mutex> lock(r.mutex);
  // A lookup that found the queue before the framework took it out of its list sees it going.
  r.changed.wait(lock, [&] { return r.lookups == 0; });
  r.queues.erase(printer);
}

void job_made(pappl_job_t* job) {
  registry& r = users();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.jobs.insert(job);
}

void job_freed(pappl_job_t* job) {
  registry& r = users();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.jobs.erase(job);
}

pappl_printer_t* enter_queue_of_job(pappl_job_t* job) {
  registry& r = users();
  std::lock_guard<std::mutex> lock(r.mutex);
  // Freeing the job waits for this lock, so the job can be read here.
  if (!r.jobs.count(job)) return nullptr;
  pappl_printer_t* printer = papplJobGetPrinter(job);  // takes no lock
  return printer && enter_locked(r, printer) ? printer : nullptr;
}
