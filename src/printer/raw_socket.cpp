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
#include <thread>
#include <vector>

#include "core/write_all.h"

namespace {

constexpr int kIdleTimeoutMs = 60000;

struct queue_listener {
  pappl_printer_t* printer = nullptr;
  int port = 0;
  std::vector<int> fds;
  std::thread thread;
};

// Shared with the connection threads, which may outlast the listeners for a while.
struct raw_socket_state {
  std::vector<std::unique_ptr<queue_listener>> queues;
  int wake[2] = {-1, -1};
  std::atomic<bool> stopping{false};
  std::mutex mutex;
  std::condition_variable idle;
  int active = 0;
  ~raw_socket_state() {
    for (int fd : wake)
      if (fd >= 0) close(fd);
  }
};

std::shared_ptr<raw_socket_state> raw_state;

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

// Spools one connection into the system's spool folder and makes it a job of the queue.
void serve_connection(std::shared_ptr<raw_socket_state> state, pappl_printer_t* printer, int client) {
  char spool[256];
  // The framework spools into pappl<pid>.d in its temporary folder (TMPDIR or /tmp).
  snprintf(spool, sizeof(spool), "%s/pappl%d.d", papplGetTempDir(), static_cast<int>(getpid()));
  char path[512];
  snprintf(path, sizeof(path), "%s/raw-socket-XXXXXX", spool);
  int out = mkostemp(path, O_CLOEXEC);
  if (out < 0) {
    papplLogPrinter(printer, PAPPL_LOGLEVEL_ERROR, "Unable to create spool file for socket print job: %s",
                    strerror(errno));
  } else {
    size_t total = 0;
    bool ok = true;
    char buffer[65536];
    int idle_ms = 0;
    while (!state->stopping) {
      pollfd p{client, POLLIN, 0};
      int r = poll(&p, 1, 250);
      if (r == 0) {
        if ((idle_ms += 250) >= kIdleTimeoutMs) break;
        continue;
      }
      if (r < 0) {
        if (errno == EINTR) continue;
        ok = false;
        break;
      }
      ssize_t n = read(client, buffer, sizeof(buffer));
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n < 0) {
        ok = false;
        break;
      }
      if (n == 0) break;
      idle_ms = 0;
      if (!core::writeAll(out, buffer, static_cast<size_t>(n))) {
        papplLogPrinter(printer, PAPPL_LOGLEVEL_ERROR, "Unable to write spool file for socket print job: %s",
                        strerror(errno));
        ok = false;
        break;
      }
      total += static_cast<size_t>(n);
    }
    close(out);
    if (ok && total > 0 && !state->stopping) {
      // The framework takes the spooled file over and removes it with the job.
      if (!papplJobCreateWithFile(printer, "guest", "application/pdf", "Untitled", 0, nullptr, path)) {
        if (!state->stopping) papplLogPrinter(printer, PAPPL_LOGLEVEL_ERROR, "Unable to create socket print job.");
        unlink(path);
      }
    } else {
      unlink(path);
    }
  }
  close(client);
  std::lock_guard<std::mutex> lock(state->mutex);
  if (--state->active == 0) state->idle.notify_all();
}

void run_listener(const std::shared_ptr<raw_socket_state>& state, queue_listener* q) {
  std::vector<pollfd> polls;
  for (int fd : q->fds) polls.push_back({fd, POLLIN, 0});
  polls.push_back({state->wake[0], POLLIN, 0});
  while (!state->stopping) {
    if (poll(polls.data(), polls.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (size_t i = 0; i + 1 < polls.size(); i++) {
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
      papplLogPrinter(q->printer, PAPPL_LOGLEVEL_INFO, "Accepted socket print connection from '%s'.", addr);
      {
        std::lock_guard<std::mutex> lock(state->mutex);
        state->active++;
      }
      std::thread(serve_connection, state, q->printer, client).detach();
    }
  }
}

void add_queue(pappl_printer_t* printer, void* data) {
  auto* state = static_cast<raw_socket_state*>(data);
  auto q = std::make_unique<queue_listener>();
  q->printer = printer;
  q->port = 9099 + papplPrinterGetID(printer);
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
  if (raw_state) return;
  auto state = std::make_shared<raw_socket_state>();
  if (pipe2(state->wake, O_CLOEXEC)) {
    papplLog(system, PAPPL_LOGLEVEL_ERROR, "Unable to start socket print listeners: %s", strerror(errno));
    return;
  }
  papplSystemIteratePrinters(system, add_queue, state.get());
  for (auto& q : state->queues) q->thread = std::thread(run_listener, state, q.get());
  raw_state = std::move(state);
}

void stop_loopback_raw_sockets(void) {
  std::shared_ptr<raw_socket_state> state = std::move(raw_state);
  if (!state) return;
  state->stopping = true;
  if (write(state->wake[1], "x", 1) < 0) {
  }
  for (auto& q : state->queues) {
    if (q->thread.joinable()) q->thread.join();
    for (int fd : q->fds) close(fd);
  }
  // Connections in progress see the stop within a poll interval and make no job.
  std::unique_lock<std::mutex> lock(state->mutex);
  state->idle.wait_for(lock, std::chrono::seconds(5), [&] { return state->active == 0; });
}
