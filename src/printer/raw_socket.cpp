#include "printer/raw_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/unique_fd.h"
#include "core/write_all.h"
#include "printer/accepted_jobs.h"
#include "printer/idle_limit.h"
#include "printer/queue_users.h"
#include "printer/spool_folder.h"

namespace {

constexpr int kIdleTimeoutMs = kDocumentIdleLimitSeconds * 1000;

// One queue's listeners. Their threads never read the queue; a connection makes its job while
// counted as a user of the queue, and the queue's deletion waits for its users first.
struct queue_listener {
  pappl_printer_t* printer = nullptr;
  std::string name;  // for log lines, which must not read the queue
  int port = 0;
  std::vector<int> fds;
  core::UniqueFd wake_read, wake_write;  // one byte ends the listener's poll
  std::atomic<bool> deleted{false};
  std::mutex use_mutex;
  std::condition_variable unused;
  int users = 0;  // connections making a job of the queue now
  std::thread thread;
};

// ---- What a connection sends is taken only as a PDF ----
// Any web page can POST to a loopback port, and a PostScript or text queue elsewhere may point
// here: data is a job only when it begins with "%PDF-", or with a PJL preamble (the Universal Exit
// Language, then "@PJL" lines) before "%PDF-", from where the PDF begins.

constexpr std::string_view kPdfStart = "%PDF-";
constexpr std::string_view kUel = "\x1b%-12345X";
constexpr std::string_view kPjlLine = "@PJL";
constexpr size_t kMaxPjlPreamble = 8192;  // where "%PDF-" must begin at the latest

enum class match { yes, no, too_short };

// Whether TEXT is at AT in HEAD, or HEAD ends before that can be told.
match text_at(std::string_view head, size_t at, std::string_view text) {
  const std::string_view rest = head.substr(std::min(at, head.size()), text.size());
  if (rest != text.substr(0, rest.size())) return match::no;
  return rest.size() == text.size() ? match::yes : match::too_short;
}

struct pdf_start {
  enum { need_more, at, none } found;
  size_t offset = 0;
};

// Where the PDF begins in HEAD, the first bytes of a connection.
pdf_start find_pdf_start(std::string_view head) {
  const match pdf = text_at(head, 0, kPdfStart);
  if (pdf != match::no) return {pdf == match::yes ? pdf_start::at : pdf_start::need_more};
  const match uel = text_at(head, 0, kUel);
  if (uel != match::yes) return {uel == match::no ? pdf_start::none : pdf_start::need_more};
  size_t at = kUel.size();
  while (at <= kMaxPjlPreamble) {
    if (at == head.size()) return {pdf_start::need_more};
    if (head[at] == '\r' || head[at] == '\n') {
      at++;
      continue;
    }
    const match here[] = {text_at(head, at, kPdfStart), text_at(head, at, kUel), text_at(head, at, kPjlLine)};
    if (here[0] == match::yes) return {pdf_start::at, at};
    if (here[1] == match::yes) {
      at += kUel.size();
    } else if (here[2] == match::yes) {
      const size_t end = head.find('\n', at);
      if (end == std::string_view::npos)
        return {head.size() > kMaxPjlPreamble ? pdf_start::none : pdf_start::need_more};
      at = end + 1;
    } else if (here[0] == match::too_short || here[1] == match::too_short || here[2] == match::too_short) {
      return {pdf_start::need_more};
    } else {
      return {pdf_start::none};
    }
  }
  return {pdf_start::none};
}

// ---- ... and only when it ends as one ----
// PDF readers look for "%%EOF" near the end of the file; a sender may close with a PJL block (exit
// codes and "@PJL" lines). Data cut off half-way, or that stops coming, lacks the mark.

constexpr std::string_view kEofMark = "%%EOF";
constexpr size_t kEofWindow = 1024;        // where readers look for the mark, from the end
constexpr size_t kMaxPjlTrailer = 8192;    // the longest PJL block taken after the PDF
constexpr size_t kTailKept = kEofWindow + kMaxPjlTrailer;

bool is_pdf_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\0'; }

// Whether TEXT holds only exit codes, "@PJL" lines and whitespace.
bool is_pjl_block(std::string_view text) {
  size_t at = 0;
  while (at < text.size()) {
    if (is_pdf_space(text[at])) {
      at++;
    } else if (text.substr(at, kUel.size()) == kUel) {
      at += kUel.size();
    } else if (text.substr(at, kPjlLine.size()) == kPjlLine) {
      const size_t end = text.find('\n', at);
      if (end == std::string_view::npos) return true;
      at = end + 1;
    } else {
      return false;
    }
  }
  return true;
}

// Where the PDF ends in TAIL, the last bytes of the data (a PJL block after it left out), or
// npos when "%%EOF" is not among its last bytes.
size_t find_pdf_end(std::string_view tail) {
  size_t end = tail.size();
  for (size_t at = tail.find(kUel); at != std::string_view::npos; at = tail.find(kUel, at + 1))
    if (is_pjl_block(tail.substr(at))) {
      end = at;
      break;
    }
  size_t content = end;
  while (content > 0 && is_pdf_space(tail[content - 1])) content--;
  const size_t from = content > kEofWindow ? content - kEofWindow : 0;
  if (tail.substr(from, content - from).find(kEofMark) == std::string_view::npos) return std::string_view::npos;
  return end;
}

// The first bytes of refused data for its log line. The framework's log escapes control
// characters and quotes itself; NUL (which would end the text) and bytes above 0x7f become ".".
std::string shown_bytes(std::string_view data) {
  std::string shown(data.substr(0, 24));
  for (char& c : shown)
    if (c == '\0' || static_cast<unsigned char>(c) > 0x7f) c = '.';
  return shown;
}

// Shared with the connection threads, which may outlast the listeners for a while.
struct raw_socket_state {
  pappl_system_t* system = nullptr;
  std::vector<std::unique_ptr<queue_listener>> queues;
  std::atomic<bool> stopping{false};
  std::mutex mutex;
  std::condition_variable idle;
  int active = 0;
};

std::mutex raw_state_mutex;
std::shared_ptr<raw_socket_state> raw_state;

void wake_listener(queue_listener* q) {
  if (write(q->wake_write.get(), "x", 1) < 0) {
    // The pipe is never full: one byte ends the listener.
  }
}

int listen_on(int family, int port) {
  int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  int rc;
  if (family == AF_INET) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    rc = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  } else {
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on));
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    a.sin6_addr = in6addr_loopback;
    rc = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  }
  if (rc || listen(fd, 64)) {
    int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

// Makes the job unless the queue is being deleted; false when it was not made.
bool create_job(queue_listener* q, const char* path, bool* live) {
  {
    std::lock_guard<std::mutex> lock(q->use_mutex);
    *live = !q->deleted;
    if (!*live) return false;
    q->users++;
  }
  // Counted as a user, the queue stays until this returns (deletion waits); one whose
  // deletion waits for its job to end takes no new job.
  bool created = false;
  if (papplPrinterIsDeleted(q->printer) || !enter_queue(q->printer)) {
    *live = false;
  } else {
    // The framework takes the spooled file over and removes it with the job.
    note_accepted_document(nullptr, path, q->name.c_str(), "guest", "Untitled");
    pappl_job_t* job = papplJobCreateWithFile(q->printer, "guest", "application/pdf", "Untitled", 0, nullptr, path);
    if (job) note_accepted_document(job, path, q->name.c_str(), "guest", "Untitled");
    created = job != nullptr;
    leave_queue(q->printer);
  }
  std::lock_guard<std::mutex> lock(q->use_mutex);
  if (--q->users == 0) q->unused.notify_all();
  return created;
}

// Spools one connection into the system's spool folder and makes it a job of the queue.
void serve_connection(std::shared_ptr<raw_socket_state> state, queue_listener* q, int client) {
  pappl_system_t* system = state->system;
  char path[512];
  // The system's own spool folder, where the framework removes the file with its job.
  snprintf(path, sizeof(path), "%s/raw-socket-XXXXXX", spool_folder_path());
  int out = ensure_spool_folder(system) ? mkostemp(path, O_CLOEXEC) : -1;
  if (out < 0) {
    papplLog(system, PAPPL_LOGLEVEL_ERROR, "[Printer %s] Unable to create spool file for socket print job: %s",
             q->name.c_str(), strerror(errno));
  } else {
    const char* refused = nullptr;  // why the data is no job, for its log line
    std::string reason;
    std::string head;  // the first bytes, kept until they tell where a PDF begins
    std::string tail;  // the last bytes of the PDF, which tell whether it ended
    bool is_pdf = false, failed = false;
    size_t received = 0, written = 0;
    char buffer[65536];
    int idle_ms = 0;
    while (!state->stopping && !q->deleted) {
      pollfd p{client, POLLIN, 0};
      int r = poll(&p, 1, 250);
      if (r == 0) {
        // A sender that stops sending has not said that its document ended.
        if ((idle_ms += 250) >= kIdleTimeoutMs) {
          refused = "no data came for 60 seconds";
          break;
        }
        continue;
      }
      if (r < 0) {
        if (errno == EINTR) continue;
        reason = std::string("the connection failed: ") + strerror(errno);
        break;
      }
      ssize_t n = read(client, buffer, sizeof(buffer));
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n < 0) {
        reason = std::string("the connection failed: ") + strerror(errno);
        break;
      }
      if (n == 0) break;
      idle_ms = 0;
      received += static_cast<size_t>(n);
      std::string_view data(buffer, static_cast<size_t>(n));
      if (!is_pdf) {
        head.append(data);
        const pdf_start start = find_pdf_start(head);
        if (start.found == pdf_start::need_more) continue;
        if (start.found == pdf_start::none) break;
        is_pdf = true;
        data = std::string_view(head).substr(start.offset);
      }
      if (!core::writeAll(out, data.data(), data.size())) {
        papplLog(system, PAPPL_LOGLEVEL_ERROR, "[Printer %s] Unable to write spool file for socket print job: %s",
                 q->name.c_str(), strerror(errno));
        failed = true;
        break;
      }
      written += data.size();
      tail.append(data);
      if (tail.size() > 2 * kTailKept) tail.erase(0, tail.size() - kTailKept);
    }
    if (!refused && !reason.empty()) refused = reason.c_str();
    // Stopped by the system's end or the queue's deletion: whatever came is no job.
    const bool ended = state->stopping || q->deleted;
    bool whole = false;
    if (!failed && !refused && !ended && is_pdf) {
      const size_t end = find_pdf_end(tail);
      if (end == std::string_view::npos) {
        refused = "it does not end as a PDF document (no \"%%EOF\" among its last 1024 bytes)";
      } else if (ftruncate(out, static_cast<off_t>(written - (tail.size() - end)))) {
        papplLog(system, PAPPL_LOGLEVEL_ERROR, "[Printer %s] Unable to write spool file for socket print job: %s",
                 q->name.c_str(), strerror(errno));
        failed = true;
      } else {
        whole = true;
      }
    }
    close(out);
    // Gone before the log says so.
    if (!whole) unlink(path);
    // The framework's log formatter has no size_t conversion.
    const std::string size = std::to_string(received);
    if (!failed && !ended && !is_pdf && !refused)
      papplLog(system, PAPPL_LOGLEVEL_WARN,
               "[Printer %s] Socket print data refused: it does not begin with a PDF document (first bytes \"%s\"), "
               "%s bytes.",
               q->name.c_str(), shown_bytes(head).c_str(), size.c_str());
    else if (!failed && !ended && refused)
      papplLog(system, PAPPL_LOGLEVEL_WARN, "[Printer %s] Socket print data refused: %s, %s bytes.", q->name.c_str(),
               refused, size.c_str());
    bool live = !(is_pdf && q->deleted && !state->stopping);
    const bool wanted = whole && !state->stopping;
    const bool created = wanted && create_job(q, path, &live);
    if (whole && !created) {
      unlink(path);
      drop_document_note(path);
    }
    if (!live)
      papplLog(system, PAPPL_LOGLEVEL_INFO, "[Printer %s] Socket print job dropped: the queue was deleted.",
               q->name.c_str());
    else if (wanted && !created)
      papplLog(system, PAPPL_LOGLEVEL_ERROR, "[Printer %s] Unable to create socket print job.", q->name.c_str());
  }
  close(client);
  std::lock_guard<std::mutex> lock(state->mutex);
  if (--state->active == 0) state->idle.notify_all();
}

void run_listener(const std::shared_ptr<raw_socket_state>& state, queue_listener* q) {
  std::vector<pollfd> polls;
  for (int fd : q->fds) polls.push_back({fd, POLLIN, 0});
  polls.push_back({q->wake_read.get(), POLLIN, 0});
  while (!state->stopping && !q->deleted) {
    if (poll(polls.data(), polls.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (size_t i = 0; i + 1 < polls.size() && !state->stopping && !q->deleted; i++) {
      if (!(polls[i].revents & POLLIN)) continue;
      sockaddr_storage peer{};
      socklen_t len = sizeof(peer);
      int client = accept4(polls[i].fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
      if (client < 0) continue;
      char addr[INET6_ADDRSTRLEN] = "";
      if (peer.ss_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&peer)->sin_addr, addr, sizeof(addr));
      else
        inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&peer)->sin6_addr, addr, sizeof(addr));
      papplLog(state->system, PAPPL_LOGLEVEL_INFO, "[Printer %s] Accepted socket print connection from '%s'.",
               q->name.c_str(), addr);
      {
        std::lock_guard<std::mutex> lock(state->mutex);
        state->active++;
      }
      std::thread(serve_connection, state, q, client).detach();
    }
  }
  // Closed here, so that a deleted queue's port refuses connections at once.
  for (int fd : q->fds) close(fd);
  q->fds.clear();
  if (q->deleted)
    papplLog(state->system, PAPPL_LOGLEVEL_INFO, "[Printer %s] Stopped listening for socket print jobs on port %d.",
             q->name.c_str(), q->port);
}

void add_queue(pappl_printer_t* printer, void* data) {
  auto* state = static_cast<raw_socket_state*>(data);
  auto q = std::make_unique<queue_listener>();
  q->printer = printer;
  q->name = papplPrinterGetName(printer);
  q->port = 9099 + papplPrinterGetID(printer);
  int wake[2];
  if (pipe2(wake, O_CLOEXEC)) {
    papplLogPrinter(printer, PAPPL_LOGLEVEL_ERROR, "Unable to listen for socket print jobs: %s", strerror(errno));
    return;
  }
  q->wake_read = core::UniqueFd(wake[0]);
  q->wake_write = core::UniqueFd(wake[1]);
  struct {
    int family;
    const char* shown;
  } const addresses[] = {{AF_INET, "127.0.0.1"}, {AF_INET6, "[::1]"}};
  for (auto& a : addresses) {
    int fd = listen_on(a.family, q->port);
    if (fd < 0) {
      papplLogPrinter(printer, PAPPL_LOGLEVEL_ERROR, "Unable to listen for socket print jobs on '%s:%d': %s",
                      a.shown, q->port, strerror(errno));
      continue;
    }
    q->fds.push_back(fd);
    papplLogPrinter(printer, PAPPL_LOGLEVEL_INFO, "Listening for socket print jobs on '%s:%d'.", a.shown, q->port);
  }
  if (!q->fds.empty()) state->queues.push_back(std::move(q));
}

}  // namespace

void start_loopback_raw_sockets(pappl_system_t* system) {
  std::lock_guard<std::mutex> lock(raw_state_mutex);
  if (raw_state) return;
  auto state = std::make_shared<raw_socket_state>();
  state->system = system;
  papplSystemIteratePrinters(system, add_queue, state.get());
  for (auto& q : state->queues) q->thread = std::thread(run_listener, state, q.get());
  raw_state = std::move(state);
}

void loopback_raw_sockets_queue_deleted(pappl_printer_t* printer) {
  std::shared_ptr<raw_socket_state> state;
  {
    std::lock_guard<std::mutex> lock(raw_state_mutex);
    state = raw_state;
  }
  if (!state) return;
  for (auto& q : state->queues) {
    if (q->printer != printer) continue;
    std::unique_lock<std::mutex> lock(q->use_mutex);
    if (!q->deleted.exchange(true)) wake_listener(q.get());
    // A job being made holds no lock of the caller's, so this ends.
    q->unused.wait(lock, [&] { return q->users == 0; });
  }
}

void stop_loopback_raw_sockets(void) {
  std::shared_ptr<raw_socket_state> state;
  {
    std::lock_guard<std::mutex> lock(raw_state_mutex);
    state = raw_state;
  }
  if (!state) return;
  state->stopping = true;
  for (auto& q : state->queues) {
    wake_listener(q.get());
    if (q->thread.joinable()) q->thread.join();
  }
  // Connections in progress see the stop within a poll interval and make no job.
  {
    std::unique_lock<std::mutex> lock(state->mutex);
    state->idle.wait_for(lock, std::chrono::seconds(5), [&] { return state->active == 0; });
  }
  std::lock_guard<std::mutex> lock(raw_state_mutex);
  raw_state.reset();
}
