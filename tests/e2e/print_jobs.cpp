/*
 * Helpers let end-to-end tests send print jobs to the running application and watch what it
 * writes. SmallPdf builds a tiny document. IppPrint submits a file through a child ipptool
 * process, and RawPrint streams bytes to a loopback port. WaitForPrinter polls port 8632 for an
 * HTTP reply. WaitForNewPdf compares a folder against a set of names that PdfNamesIn can take
 * before a job is sent.
 */
#include "e2e/print_jobs.h"

#include "support/app_session.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

namespace fs = std::filesystem;

// The catalog points to an empty page tree (Count 0), and the text sits on a PDF comment line, so
// any text leaves the structure unchanged.
std::string SmallPdf(const std::string& text) {
  return "%PDF-1.4\n1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj\n"
         "2 0 obj << /Type /Pages /Kids [] /Count 0 >> endobj\n% " +
         text + "\ntrailer << /Root 1 0 R >>\n%%EOF\n";
}

bool IppPrint(const std::string& uri, const std::string& jobName, const fs::path& file, std::string* output) {
  int fds[2];
  if (pipe(fds) != 0) return false;
  pid_t pid = fork();
  // The child sends both stdout and stderr into the pipe so the caller sees everything ipptool
  // prints; if execl fails, exit code 127 makes the parent return false.
  if (pid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    dup2(fds[1], STDERR_FILENO);
    close(fds[0]);
    close(fds[1]);
    std::string job = "job=" + jobName;
    execl("/usr/bin/ipptool", "ipptool", "-t", "-T", "10", "-d", job.c_str(), "-f", file.c_str(), uri.c_str(),
          INKORA_E2E_SOURCE_DIR "/print-job-named.test", static_cast<char*>(nullptr));
    _exit(127);
  }
  // The parent must close its write end, or read never sees end of file after the child exits.
  close(fds[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (output) *output = text;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool RawPrint(int port, const std::string& data, std::chrono::milliseconds timeout) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  for (size_t sent = 0; ok && sent < data.size();) {
    // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE; a partial send
    // resumes at offset sent.
    ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) ok = false;
    else sent += static_cast<size_t>(n);
  }
  if (ok) {
    // End of the document: the service ends the job when it reads end of file.
    shutdown(fd, SHUT_WR);
    // Its closing (awaited, bounded) shows the document was taken.
    pollfd p{fd, POLLIN, 0};
    char byte;
    // A timeout or error here leaves the result unchanged; only a failed connect or send returns
    // false.
    if (poll(&p, 1, static_cast<int>(timeout.count())) > 0) (void)recv(fd, &byte, 1, 0);
  }
  close(fd);
  return ok;
}

bool WaitForPrinter(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    std::string reply = TcpExchange(8632, "GET / HTTP/1.1\r\nHost: localhost:8632\r\nConnection: close\r\n\r\n",
                                    std::chrono::seconds(2));
    // Any HTTP/1.1 status line counts as ready, even an error status; each try waits up to 2 s,
    // then pauses 100 ms.
    if (reply.rfind("HTTP/1.1 ", 0) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

std::set<std::string> PdfNamesIn(const fs::path& folder) {
  std::set<std::string> names;
  std::error_code error;
  // An error opening or advancing ends the loop with the names found so far, so a missing folder
  // gives an empty set.
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    std::string name = it->path().filename().string();
    // The size check skips a name that is only ".pdf", and the match is case-sensitive, so "A.PDF"
    // is left out.
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".pdf") == 0) names.insert(name);
  }
  return names;
}

std::string WaitForNewPdf(const fs::path& folder, const std::set<std::string>& known,
                          std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The scan runs before the deadline check, so even a zero timeout looks once; with several new
    // names, the first in set order is returned.
    for (const std::string& name : PdfNamesIn(folder))
      if (!known.count(name)) return name;
    if (std::chrono::steady_clock::now() >= deadline) return "";
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}
