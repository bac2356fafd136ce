/*
 * Talks to the printing service as outside clients do: ipptool over IPP, plain TCP through
 * ConnectTo, and bounded waits with poll for replies. WaitForPrinter repeats an HTTP GET on 8632
 * until a status line comes back. PrintAndWaitForPdf lists the PDF names in a folder before
 * printing, so that a file appearing afterwards is known to be new.
 */
#include "support/print_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

// Each define becomes one -d name=value, and an empty document passes no -f. For example,
// {{"job","A"}} with "x.pdf" gives ipptool -t -T 10 -d job=A -f x.pdf URI FILE. timeout_ms bounds
// the whole child.
CommandResult Ipptool(const std::string& uri, const std::string& test_file,
                      const std::map<std::string, std::string>& defines, const std::string& document,
                      int timeout_ms) {
  std::vector<std::string> argv = {"/usr/bin/ipptool", "-t", "-T", "10"};
  for (auto& [k, v] : defines) {
    argv.push_back("-d");
    argv.push_back(k + "=" + v);
  }
  if (!document.empty()) {
    argv.push_back("-f");
    argv.push_back(document);
  }
  argv.push_back(uri);
  argv.push_back(test_file);
  return RunCommand(argv, timeout_ms);
}

const char* const kPrintJobNamedTest = INKORA_TEST_IPP_DIR "/print-job-named.test";

bool IppPrint(const std::string& uri, const std::string& jobName, const fs::path& file, std::string* output) {
  CommandResult result = Ipptool(uri, kPrintJobNamedTest, {{"job", jobName}}, file.string());
  if (output) *output = result.output;
  // Success is the exit status alone; the output is handed back even on failure, so a test can
  // show why.
  return result.exit_code == 0;
}

int ConnectTo(int port, const char* address) {
  int family = strchr(address, ':') ? AF_INET6 : AF_INET;
  int s = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  int rc;
  if (family == AF_INET) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address, &a.sin_addr);
    rc = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  } else {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET6, address, &a.sin6_addr);
    rc = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  }
  // Only a connected descriptor ever leaves here, and the caller owns it and must close it.
  if (rc != 0) {
    close(s);
    return -1;
  }
  return s;
}

bool PortAccepts(int port, const char* address) {
  int s = ConnectTo(port, address);
  if (s < 0) return false;
  close(s);
  return true;
}

namespace {

bool sendAll(int s, const std::string& data) {
  for (size_t done = 0; done < data.size();) {
    // Loops because send may take only part of the data. MSG_NOSIGNAL turns a peer that closed
    // early into an error instead of SIGPIPE ending the test process.
    ssize_t n = send(s, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

bool SendRaw(int port, const std::string& data, const char* address) {
  int s = ConnectTo(port, address);
  if (s < 0) return false;
  bool ok = sendAll(s, data);
  close(s);
  return ok;
}

bool RawPrint(int port, const std::string& data, std::chrono::milliseconds timeout) {
  int s = ConnectTo(port);
  if (s < 0) return false;
  bool ok = sendAll(s, data);
  if (ok) {
    // End of the document: the service ends the job when it reads end of file.
    shutdown(s, SHUT_WR);
    // Its closing (awaited, bounded) shows the document was taken.
    pollfd p{s, POLLIN, 0};
    char byte;
    // Data, end of file or a timeout all end the wait; the result rests only on whether sending
    // succeeded.
    if (poll(&p, 1, static_cast<int>(timeout.count())) > 0) (void)recv(s, &byte, 1, 0);
  }
  close(s);
  return ok;
}

std::string TcpExchange(int port, const std::string& request, std::chrono::milliseconds timeout) {
  int s = ConnectTo(port);
  if (s < 0) return "";
  std::string reply;
  if (sendAll(s, request)) {
    // One deadline covers the whole reply: each poll waits only for the time left, so many small
    // chunks cannot stretch the total.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    char buffer[4096];
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{s, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      ssize_t n = recv(s, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      reply.append(buffer, static_cast<size_t>(n));
    }
  }
  close(s);
  return reply;
}

bool WaitForPrinter(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // Each attempt may take up to 2 seconds, so the last one can end about 2 seconds after the
    // deadline.
    std::string reply = TcpExchange(8632, "GET / HTTP/1.1\r\nHost: localhost:8632\r\nConnection: close\r\n\r\n",
                                    std::chrono::seconds(2));
    // This tests for a prefix, so any HTTP/1.1 status, even an error, counts as the service
    // answering.
    if (reply.rfind("HTTP/1.1 ", 0) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

std::set<std::string> PdfNamesIn(const fs::path& folder) {
  std::set<std::string> names;
  std::error_code error;
  // The error_code forms throw nothing: a missing folder gives an empty set, and an error midway
  // keeps the names already seen.
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    std::string name = it->path().filename().string();
    // The size check rejects a bare ".pdf", and the match is case-sensitive, so "A.PDF" is left
    // out.
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".pdf") == 0) names.insert(name);
  }
  return names;
}

std::string WaitForNewPdf(const fs::path& folder, const std::set<std::string>& known,
                          std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The first unknown name in sorted order wins; a second new file is not reported.
    for (const std::string& name : PdfNamesIn(folder))
      if (!known.count(name)) return name;
    if (std::chrono::steady_clock::now() >= deadline) return "";
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

fs::path PrintAndWaitForPdf(const fs::path& folder, const std::function<bool(std::string* output)>& print,
                            std::string* problem, std::chrono::milliseconds timeout) {
  // Taken before printing so that a PDF from this job counts as new, however fast it is written.
  std::set<std::string> before = PdfNamesIn(folder);
  std::string output;
  if (!print(&output)) {
    if (problem) *problem = output;
    return {};
  }
  std::string name = WaitForNewPdf(folder, before, timeout);
  if (name.empty()) {
    if (problem) *problem = "no PDF appeared in " + folder.string() + "\n";
    return {};
  }
  return folder / name;
}

fs::path PrintAndWaitForPdf(const std::string& uri, const std::string& jobName, const fs::path& file,
                            const fs::path& folder, std::string* problem, std::chrono::milliseconds timeout) {
  return PrintAndWaitForPdf(
      folder, [&](std::string* output) { return IppPrint(uri, jobName, file, output); }, problem, timeout);
}
